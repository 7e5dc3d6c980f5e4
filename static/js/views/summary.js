// Summary of the session: counters, group previews (each can be reopened),
// the winners and the losers (each with its group to reopen), the photos the
// analysis left out, regrouping, the folder.

import { get, post } from "../api.js";
import { analysisRecords, loserEntries, movedPhotos } from "../session_files.js";
import {
  baseName,
  busy,
  el,
  ENGINE_TEXT,
  fill,
  formatSpan,
  groupingInput,
  MODE_TEXT,
  nameLabel,
  readGrouping,
  reviewFact,
  showError,
  thumb,
} from "../ui.js";

export function createSummaryView(app) {
  const stats = el("div", { class: "stats", id: "summary-stats" });
  const tools = el("div", { class: "row" });
  const previews = el("div", { class: "preview-grid", id: "preview-grid" });
  const winners = el("div", { class: "winner-grid", id: "winner-grid" });
  const losers = el("div", { class: "winner-grid loser-grid", id: "loser-grid" });
  const skipped = el("div", { class: "skipped-list", id: "skipped-list" });
  const regroupBox = el("div", { class: "regroup" });
  const notice = el("div", { class: "notice", id: "summary-notice" });

  const near = groupingInput("threshold_near", { id: "regroup-near" });
  const far = groupingInput("threshold_far", { id: "regroup-far" });
  const seconds = groupingInput("near_seconds", { id: "regroup-seconds" });

  const sectionTitles = {
    previews: el("h3", {}, "分组预览"),
    winners: el("h3", {}, "入选照片"),
    losers: el("h3", {}, "落选照片"),
    skipped: el("h3", {}, "未分析的照片"),
  };

  function stat(label, value, id) {
    return el("div", { class: "stat" }, el("span", { class: "stat-value", id }, String(value)), el("span", { class: "stat-label" }, label));
  }

  // The photos the groups still hold as pre-screen rejects: those put back by
  // hand (or by a regroup) are candidates again and count among the losers
  // only once a comparison gives them up.
  function prescreenStat(s, held) {
    if (!s.prescreen_enabled) return stat("初筛淘汰", "未启用", "stat-prescreen");
    const restored = s.prescreen_auto_rejected_count - s.prescreen_pending_count;
    const node = stat("初筛淘汰", held ?? s.prescreen_pending_count, "stat-prescreen");
    if (restored > 0) node.append(el("span", { class: "stat-label muted" }, `已恢复 ${restored} 张`));
    return node;
  }

  function renderStats(s, held) {
    if (!s.ready) {
      fill(
        stats,
        el("p", { class: "muted" }, "当前没有会话。请先在“开始”页分析一个照片文件夹。"),
      );
      fill(tools, el("button", { type: "button", class: "primary", onclick: () => app.show("start") }, "去开始页"));
      return;
    }
    app.setSessionFolder(s.folder);
    fill(
      stats,
      stat("分组", s.total_groups, "stat-groups"),
      stat("多张组", s.multi_groups),
      stat("已完成", s.finished_groups, "stat-finished"),
      stat("未完成", s.unfinished_groups, "stat-unfinished"),
      stat("照片", s.image_count),
      stat("入选", s.winner_count, "stat-winners"),
      stat("落选", s.loser_count, "stat-losers"),
      prescreenStat(s, held),
      el(
        "div",
        { class: "stat wide" },
        el("span", { class: "stat-value small ellipsis", title: s.folder }, s.folder),
        el(
          "span",
          { class: "stat-label" },
          `${ENGINE_TEXT[s.engine] ?? s.engine} · ${s.dry_run ? "试运行（不改动文件）" : (MODE_TEXT[s.mode] ?? s.mode)}`,
        ),
      ),
    );
    fill(
      tools,
      s.unfinished_groups > 0
        ? el("button", { type: "button", class: "primary", onclick: () => app.show("cull") }, `继续挑选（剩 ${s.unfinished_groups} 组）`)
        : null,
      s.prescreen_enabled && !s.prescreen_reviewed
        ? el("button", { type: "button", onclick: () => app.show("prescreen") }, `复核初筛（${s.prescreen_pending_count} 张）`)
        : null,
      s.winner_count > 0
        ? el("button", { type: "button", id: "frames-button", onclick: () => app.show("frames") }, "加相框导出")
        : null,
      el("button", { type: "button", id: "open-folder", onclick: openFolder }, "打开文件夹"),
      el("button", { type: "button", onclick: () => app.show("start") }, "新的分析"),
    );
    near.value = String(s.threshold_near);
    far.value = String(s.threshold_far);
    seconds.value = String(s.near_seconds);
  }

  // `moved`: where each photo moved since the analysis lies now (the
  // previews name photos by their path before the move).
  function renderPreviews(groups, moved) {
    sectionTitles.previews.textContent = `分组预览（${groups.length} 个多张组）`;
    if (groups.length === 0) {
      fill(previews, el("p", { class: "muted" }, "没有包含多张照片的分组。"));
      return;
    }
    fill(
      previews,
      groups.map((g) =>
        el(
          "article",
          { class: "preview-card", dataset: { groupId: g.id } },
          el(
            "div",
            { class: "preview-samples" },
            g.samples.map((p) => {
              const img = thumb(moved.get(p) ?? p, 200, {}, { lazy: true });
              if (p === g.best_path) img.classList.add("best");
              return img;
            }),
          ),
          el(
            "div",
            { class: "preview-facts" },
            el("strong", {}, `${g.size} 张`),
            el("span", { class: "muted" }, formatSpan(g.span_seconds)),
            g.earliest_dt ? el("span", { class: "muted" }, g.earliest_dt.replace("T", " ")) : null,
            el(
              "button",
              { type: "button", class: "small reopen", onclick: () => reopen(g) },
              "重新挑选",
            ),
          ),
        ),
      ),
    );
  }

  // One photo with the button that reopens its group: single photos have no
  // preview card, so this is where their group is reopened.
  function photoCard(kind, { path, name, groupId, groupSize, note }) {
    return el(
      "figure",
      { class: kind, dataset: { path, groupId } },
      thumb(path, 200, {}, { lazy: true }),
      el(
        "figcaption",
        {},
        nameLabel(name, { title: path }),
        el(
          "button",
          {
            type: "button",
            class: "link reopen",
            title: `重新挑选这张照片所在的组（${groupSize} 张）`,
            onclick: () => reopen({ id: groupId }),
          },
          "重挑",
        ),
      ),
      note ? el("span", { class: "photo-note", title: note }, note) : null,
    );
  }

  // A grid of photo cards under its counted title; `entries` null when the
  // list could not be read.
  function renderPhotoGrid(grid, title, entries, { empty, unreadable, card }) {
    if (entries === null) {
      sectionTitles[title.key].textContent = title.text;
      fill(grid, el("p", { class: "muted" }, unreadable));
      return;
    }
    sectionTitles[title.key].textContent = `${title.text}（${entries.length}）`;
    fill(grid, entries.length ? entries.map(card) : el("p", { class: "muted" }, empty));
  }

  function renderWinners(entries) {
    renderPhotoGrid(winners, { key: "winners", text: "入选照片" }, entries, {
      empty: "还没有入选的照片。",
      card: (w) => photoCard("winner", { path: w.path, name: w.name, groupId: w.group_id, groupSize: w.group_size }),
    });
  }

  // `records`: the analysis records, which tell a reject of the AI review
  // from one of the defect checks.
  function renderLosers(entries, records) {
    const noteOf = (l) => {
      if (!l.prescreenReason) return null;
      const review = reviewFact(records.get(l.path)?.review);
      return review?.rejected ? `${review.label}：${l.prescreenReason}` : `初筛：${l.prescreenReason}`;
    };
    renderPhotoGrid(losers, { key: "losers", text: "落选照片" }, entries, {
      empty: "还没有落选的照片。",
      unreadable: "无法读取会话文件夹里的状态文件，落选照片列不出来。",
      card: (l) =>
        photoCard("winner loser", {
          path: l.path,
          name: baseName(l.path),
          groupId: l.groupId,
          groupSize: l.groupSize,
          note: noteOf(l),
        }),
    });
  }

  function renderSkipped(items) {
    sectionTitles.skipped.textContent = `未分析的照片（${items.length}）`;
    if (items.length === 0) {
      fill(skipped, el("p", { class: "muted" }, "所有照片都已分析。"));
      return;
    }
    fill(
      skipped,
      el(
        "ul",
        { class: "plain" },
        items.map((s) => el("li", {}, el("code", { title: s.path }, baseName(s.path)), " — ", s.reason)),
      ),
    );
  }

  async function load() {
    fill(notice);
    const [status, groups, winnerList, skippedList, rejected] = await Promise.allSettled([
      get("/api/status"),
      get("/api/preview_groups"),
      get("/api/winners"),
      get("/api/skipped"),
      get("/api/auto_rejected"),
    ]);
    const failed = (result, what) => {
      if (result.status === "rejected") showError(result.reason, what);
      return result.status === "rejected";
    };
    const held = rejected.status === "fulfilled" ? (rejected.value.items ?? []).length : null;
    if (!failed(status, "读取会话失败")) renderStats(status.value, held);
    if (!failed(groups, "读取分组预览失败")) {
      const moved = await movedPhotos().catch(() => new Map());
      renderPreviews(groups.value.groups ?? [], moved);
    }
    if (!failed(winnerList, "读取入选照片失败")) renderWinners(winnerList.value.winners ?? []);
    if (!failed(skippedList, "读取未分析照片失败")) renderSkipped(skippedList.value.skipped ?? []);
    const ready = status.status === "fulfilled" && status.value.ready;
    if (ready) {
      const [entries, records] = await Promise.all([loserEntries(), analysisRecords().catch(() => new Map())]);
      renderLosers(entries, records);
    }
    regroupBox.parentElement.hidden = !ready;
    previews.parentElement.hidden = !ready;
    winners.parentElement.hidden = !ready;
    losers.parentElement.hidden = !ready;
    // Without a session there are no photos to speak of.
    skipped.parentElement.hidden = !ready;
  }

  function reopen(g) {
    return busy(async () => {
      try {
        const answer = await post("/api/reopen_group", { group_id: g.id });
        if (answer.ok !== true) {
          const list = (answer.failed ?? []).map((f) => `${f.path}（${f.reason}）`).join("；");
          showError(`重新打开时有文件未能恢复：${list}`);
        }
        app.show("cull");
      } catch (failure) {
        showError(failure, "重新打开分组失败");
      }
    }, "正在重新打开这一组…");
  }

  async function openFolder() {
    try {
      await post("/api/open_folder");
    } catch (failure) {
      showError(failure, "打开文件夹失败");
    }
  }

  // Regrouping throws away every decision made so far: ask once more.
  const regroupButton = el("button", { type: "button", id: "regroup-button" }, "按新设置重新分组");
  const confirmRow = el("div", { class: "row confirm-row", id: "regroup-confirm-row", hidden: true });
  regroupButton.addEventListener("click", () => {
    const read = readGrouping({ threshold_near: near, threshold_far: far, near_seconds: seconds });
    if (read.error) {
      confirmRow.hidden = true;
      read.input.focus();
      showError(read.error);
      return;
    }
    fill(
      confirmRow,
      el("span", { class: "bad" }, "重新分组会丢弃所有分组里已做的挑选，从第一组重新开始。确定吗？"),
      el(
        "button",
        {
          type: "button",
          class: "danger",
          id: "regroup-confirm",
          onclick: () => regroup(read.values),
        },
        "确定重新分组",
      ),
      el("button", { type: "button", onclick: () => (confirmRow.hidden = true) }, "取消"),
    );
    confirmRow.hidden = false;
  });

  function regroup(values) {
    confirmRow.hidden = true;
    return busy(async () => {
      try {
        await post("/api/regroup", values);
        await load();
        fill(notice, el("div", { class: "good" }, "已按新设置重新分组，挑选会从第一组重新开始。"));
      } catch (failure) {
        showError(failure, "重新分组失败");
      }
    }, "正在按新设置重新分组…");
  }

  fill(
    regroupBox,
    el("h3", {}, "重新分组"),
    el(
      "div",
      { class: "row wrap" },
      el("label", { class: "inline" }, "近似阈值（1–18） ", near),
      el("label", { class: "inline" }, "组规模参数（3–12） ", far),
      el("label", { class: "inline" }, "连拍时间窗（25–86400 秒） ", seconds),
      regroupButton,
    ),
    confirmRow,
  );

  const view = el(
    "section",
    { class: "view view-summary", id: "view-summary" },
    el("section", { class: "card" }, el("div", { class: "row spread" }, el("h2", {}, "总览"), tools), stats, notice),
    el("section", { class: "card" }, sectionTitles.previews, previews),
    el("section", { class: "card" }, sectionTitles.winners, winners),
    el("section", { class: "card" }, sectionTitles.losers, losers),
    el("section", { class: "card" }, sectionTitles.skipped, skipped),
    el("section", { class: "card" }, regroupBox),
  );

  return { el: view, enter: () => busy(load, "正在读取总览…") };
}
