// Summary of the session: counters, group previews (each can be reopened),
// the winners and the losers (each with its group to reopen), the photos the
// analysis left out, regrouping, the folder.

import { get, post } from "../api.js";
import { analysisRecords, loserEntries } from "../session_files.js";
import {
  baseName,
  busy,
  el,
  ENGINE_TEXT,
  fill,
  formatSpan,
  groupingInput,
  isBusy,
  MODE_TEXT,
  nameInFolder,
  nameLabel,
  prescreenUnconfirmed,
  readGrouping,
  reviewFact,
  showError,
  thumb,
} from "../ui.js";
import { contentChanged, placeMoved } from "../click_guard.js";
import { reasonText } from "../reasons.js";
import { clearTransferFailures, failedFilesText, isCompanion, unsortedCountText, unsortedLine } from "../transfer_notice.js";
import { unsavedLosersText } from "../unsaved_notice.js";

// "复制到" / "移入" winners/losers as the session sorts its photos; `short`
// for a tight place ("复制" / "移入").
function sortVerb(status, short = false) {
  if (status?.mode === "move") return "移入";
  return short ? "复制" : "复制到";
}

/**
 * The decided photos (`winner_count`, `loser_count`) that are not in
 * winners/ or losers/ yet because their group has not been carried out on
 * the folder: {winners, losers}, or null when there are none or the session
 * is a dry run, which puts no photo there.
 */
function unappliedOf(status) {
  if (!status?.ready || status.dry_run) return null;
  const winners = Number(status.unapplied_winners) || 0;
  const losers = Number(status.unapplied_losers) || 0;
  return winners + losers > 0 ? { winners, losers } : null;
}

export function createSummaryView(app) {
  const stats = el("div", { class: "stats", id: "summary-stats" });
  const tools = el("div", { class: "row" });
  const previews = el("div", { class: "preview-grid", id: "preview-grid" });
  const winners = el("div", { class: "winner-grid", id: "winner-grid" });
  const losers = el("div", { class: "winner-grid loser-grid", id: "loser-grid" });
  const skipped = el("div", { class: "skipped-list", id: "skipped-list" });
  const regroupBox = el("div", { class: "regroup" });
  const notice = el("div", { class: "notice", id: "summary-notice" });
  const unsortedBox = el("div", { class: "unsorted-box", id: "summary-unsorted", hidden: true });
  const unappliedNote = el("div", { class: "unapplied-note", id: "summary-unapplied" });
  let lastStatus = null; // the session as the summary last read it

  const near = groupingInput("threshold_near", { id: "regroup-near" });
  const far = groupingInput("threshold_far", { id: "regroup-far" });
  const seconds = groupingInput("near_seconds", { id: "regroup-seconds" });

  const sectionTitles = {
    previews: el("h3", {}, "分组预览"),
    winners: el("h3", {}, "入选照片"),
    losers: el("h3", {}, "落选照片"),
    skipped: el("h3", {}, "未分析的照片"),
  };
  const previewLegend = el(
    "p",
    { class: "hint preview-legend", id: "preview-legend", hidden: true },
    el("span", { class: "legend-best", "aria-hidden": "true" }),
    "橙色边框：本组画质评分最高的照片，不一定是保留的那张。",
    el("span", { class: "kept-mark inline", "aria-hidden": "true" }, "✓"),
    "已入选的照片。",
  );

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

  // The files of decided groups that stayed where they were: counted only
  // when there are any.
  function unsortedStat(files) {
    if (!Array.isArray(files) || files.length === 0) return null;
    const companions = files.filter(isCompanion).length;
    const node = stat("未整理", files.length - companions, "stat-unsorted");
    node.classList.add("bad");
    if (companions > 0) node.append(el("span", { class: "stat-label" }, `及 ${companions} 个同名文件`));
    return node;
  }

  // The same files by group, each group with the way to try again: decided
  // anew, its files are sorted again.
  function renderUnsorted(files) {
    const list = Array.isArray(files) ? files : [];
    unsortedBox.hidden = list.length === 0;
    if (list.length === 0) {
      fill(unsortedBox);
      return;
    }
    const groups = new Map();
    for (const f of list) {
      if (!groups.has(f.group_id)) groups.set(f.group_id, { id: f.group_id, size: f.group_size, files: [] });
      groups.get(f.group_id).files.push(f);
    }
    fill(
      unsortedBox,
      el("strong", {}, `${unsortedCountText(list)}没有整理到 winners/losers，仍在原处。`),
      el("p", { class: "hint" }, "排除问题后（例如磁盘空间、文件夹权限），点“重新挑选”把这一组再决定一次，它的文件会重新整理。"),
      [...groups.values()].map((g) =>
        el(
          "div",
          { class: "unsorted-group", dataset: { groupId: g.id } },
          el("ul", { class: "plain unsorted-list" }, g.files.map(unsortedLine)),
          el(
            "button",
            { type: "button", class: "small reopen", title: `重新挑选这一组（${g.size} 张）`, onclick: () => reopen(g) },
            "重新挑选",
          ),
        ),
      ),
    );
  }

  // A count of decided photos with how many of them are not in winners/ or
  // losers/ yet.
  function decidedStat(label, value, id, waiting, s) {
    const node = stat(label, value, id);
    if (waiting > 0) {
      node.append(el("span", { class: "stat-label warn", id: `${id}-unapplied` }, `其中 ${waiting} 张未${sortVerb(s, true)}`));
    }
    return node;
  }

  // What the summary says of the decided photos not in winners/ or losers/
  // yet, and when they will be; a dry run says that it puts none there.
  function renderUnapplied(s, unapplied) {
    const decided = (Number(s.winner_count) || 0) + (Number(s.loser_count) || 0);
    if (s.dry_run) {
      fill(
        unappliedNote,
        decided > 0
          ? el("p", { class: "muted" }, "试运行只记录挑选结果：入选和落选的照片都留在原处，不会复制或移动到 winners/losers。")
          : null,
      );
      return;
    }
    if (!unapplied) {
      fill(unappliedNote);
      return;
    }
    const verb = sortVerb(s);
    const there = s.mode === "move" ? "移过去" : "复制过去";
    const parts = [];
    if (unapplied.winners > 0) parts.push(`入选的 ${unapplied.winners} 张`);
    if (unapplied.losers > 0) parts.push(`落选的 ${unapplied.losers} 张`);
    let when;
    if (prescreenUnconfirmed(s)) {
      // Until the review is confirmed no step sorts a file, however far the
      // culling goes.
      when =
        s.unfinished_groups > 0
          ? `确认初筛之后才会${there}：确认时，已经决定的组会${there}；其余的组在确认之后挑选到时${there}。`
          : `所有分组都已决定，确认初筛之后才会${there}（点“确认初筛”）。`;
    } else if (s.unfinished_groups > 0) {
      when = `挑选进行到它们所在的组时会${there}（继续挑选即可）。`;
    } else {
      when = `它们所在的组都已决定，打开“挑选”页时就会${there}。`;
    }
    fill(
      unappliedNote,
      el("p", { class: "warn" }, `${parts.join("和")}照片还没有${verb} winners/losers：${when}`),
    );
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
    const unapplied = unappliedOf(s);
    renderUnapplied(s, unapplied);
    fill(
      stats,
      stat("分组", s.total_groups, "stat-groups"),
      stat("多张组", s.multi_groups),
      stat("已完成", s.finished_groups, "stat-finished"),
      stat("未完成", s.unfinished_groups, "stat-unfinished"),
      stat("照片", s.image_count),
      decidedStat("入选", s.winner_count, "stat-winners", unapplied?.winners, s),
      decidedStat("落选", s.loser_count, "stat-losers", unapplied?.losers, s),
      prescreenStat(s, held),
      unsortedStat(s.unsorted),
      el(
        "div",
        { class: "stat wide" },
        el("span", { class: "stat-value small ellipsis", title: s.folder }, s.folder),
        el(
          "span",
          { class: "stat-label" },
          `${ENGINE_TEXT[s.engine] ?? s.engine} · ${s.dry_run ? "试运行（不复制也不移动照片）" : (MODE_TEXT[s.mode] ?? s.mode)}`,
        ),
      ),
    );
    // Before the review is confirmed, confirming it is what sorts the
    // decided photos: that is the way on, and the culling comes second.
    const unconfirmed = prescreenUnconfirmed(s);
    fill(
      tools,
      unconfirmed
        ? el(
            "button",
            {
              type: "button",
              class: "primary",
              id: "summary-confirm-prescreen",
              title: s.dry_run
                ? "在初筛复核页确认初筛结果"
                : `在初筛复核页确认：确认之后，已经决定的照片才会${sortVerb(s)} winners/losers`,
              onclick: () => app.show("prescreen"),
            },
            `确认初筛（复核 ${s.prescreen_pending_count} 张）`,
          )
        : null,
      s.unfinished_groups > 0
        ? el(
            "button",
            { type: "button", class: unconfirmed ? null : "primary", id: "summary-continue", onclick: () => app.show("cull") },
            `继续挑选（剩 ${s.unfinished_groups} 组）`,
          )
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

  // Whether a group is decided, and how: what its card says.
  function decisionOf(g) {
    if (g.finished !== true) return { state: "open", text: "未决定" };
    const kept = Number(g.winner_count) || 0;
    return kept > 0 ? { state: "kept", text: `已决定 · 保留 ${kept} 张` } : { state: "dropped", text: "已决定 · 都淘汰" };
  }

  // The photos a card shows: those the group keeps first (the card has room
  // for four of a larger group, and a kept one must not be left out), then
  // its first photos. Each is {now, origin}: where it lies now (in winners
  // or losers once it was moved there) and the path the analysis gave it.
  // `keptOf`: the winner entries of the group, null when unknown.
  function cardPhotos(g, keptOf) {
    const samples = g.samples.map((p, i) => ({ now: g.samples_now?.[i] ?? p, origin: p }));
    if (!keptOf) return samples;
    const kept = keptOf.map((w) => ({ now: w.path, origin: typeof w.origin_path === "string" ? w.origin_path : w.path }));
    const shown = new Set(kept.map((k) => k.now));
    return [...kept, ...samples.filter((p) => !shown.has(p.now))].slice(0, 4);
  }

  // The frame marks the best-scored photo, which need not be the one kept;
  // the photos kept carry a mark of their own. `kept`: the winner entries
  // by group id, null when unknown.
  function renderPreviews(groups, kept) {
    sectionTitles.previews.textContent = `分组预览（${groups.length} 个多张组）`;
    previewLegend.hidden = groups.length === 0;
    if (groups.length === 0) {
      fill(previews, el("p", { class: "muted" }, "没有包含多张照片的分组。"));
      return;
    }
    fill(
      previews,
      groups.map((g) => {
        const decision = decisionOf(g);
        return el(
          "article",
          { class: "preview-card", dataset: { groupId: g.id, decision: decision.state } },
          el(
            "div",
            { class: "preview-samples" },
            cardPhotos(g, kept ? (kept.get(g.id) ?? []) : null).map(({ now, origin }) => {
              const best = origin === g.best_path;
              const isKept = kept?.get(g.id)?.some((w) => w.path === now) === true;
              const title = [best ? "本组评分最高" : null, isKept ? "已入选" : null].filter(Boolean).join("，");
              return el(
                "span",
                { class: `preview-sample${best ? " best" : ""}${isKept ? " kept" : ""}`, title: title || null },
                thumb(now, 200, {}, { lazy: true }),
                isKept ? el("span", { class: "kept-mark", "aria-label": "已入选" }, "✓") : null,
              );
            }),
          ),
          el(
            "div",
            { class: "preview-facts" },
            el("span", { class: `chip decision decision-${decision.state}` }, decision.text),
            el("strong", {}, `${g.size} 张`),
            el("span", { class: "muted" }, formatSpan(g.span_seconds)),
            g.earliest_dt ? el("span", { class: "muted" }, g.earliest_dt.replace("T", " ")) : null,
            el(
              "button",
              { type: "button", class: "small reopen", onclick: () => reopen(g) },
              "重新挑选",
            ),
          ),
        );
      }),
    );
  }

  // One photo with the button that reopens its group: single photos have no
  // preview card, so this is where their group is reopened. It is named as
  // the review names it, within the session folder (`origin`: where the
  // analysis found it), and by the file its transfer made (`sorted`, in
  // `where`) when that one's name differs: a name already taken there gets
  // a numbered one.
  // `unsorted`: the failure of a photo that stayed where it was, and the
  // folder it did not reach.
  function photoCard(kind, { path, origin, sorted, where, groupId, groupSize, note, unsorted }) {
    // Short enough for the card; the rest shows on hover.
    const stayed = unsorted ? "未整理，仍在原处" : null;
    const name = nameInFolder(origin, lastStatus?.folder);
    const sortedName = typeof sorted === "string" ? baseName(sorted) : null;
    const renamed = sortedName && sortedName !== baseName(origin) ? sortedName : null;
    return el(
      "figure",
      { class: kind, dataset: { path, groupId } },
      thumb(path, 200, {}, { lazy: true }),
      el(
        "figcaption",
        {},
        nameLabel(name, { title: origin === path ? path : `${origin}\n现在：${path}` }),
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
      renamed
        ? el(
            "span",
            {
              class: "photo-note sorted-name",
              title: `${where} 里已有同名文件，${lastStatus?.mode === "move" ? "移" : "复制"}过去的这张名为 ${renamed}（${sorted}）`,
            },
            `${lastStatus?.mode === "move" ? "现名" : "副本名"} ${renamed}`,
          )
        : null,
      stayed
        ? el("span", { class: "photo-note unsorted-note", title: `${stayed}，不在 ${unsorted.folder} 里：${reasonText(unsorted.reason)}` }, stayed)
        : null,
      note ? el("span", { class: "photo-note", title: note }, note) : null,
    );
  }

  // A grid of photo cards under its counted title; `entries` null when the
  // list could not be read. The title says how many of them are not in
  // their folder yet (`title.key`, "winners" or "losers", names it), or that
  // a dry run puts none there.
  function renderPhotoGrid(grid, title, entries, { empty, unreadable, card }) {
    if (entries === null) {
      sectionTitles[title.key].textContent = title.text;
      fill(grid, el("p", { class: "muted" }, unreadable));
      return;
    }
    const waiting = unappliedOf(lastStatus)?.[title.key] ?? 0;
    let where = "";
    if (lastStatus?.dry_run && entries.length > 0) where = `，试运行：不会复制或移动到 ${title.key}`;
    else if (waiting > 0) where = `，其中 ${waiting} 张还没有${sortVerb(lastStatus)} ${title.key}`;
    sectionTitles[title.key].textContent = `${title.text}（${entries.length}${where}）`;
    fill(grid, entries.length ? entries.map(card) : el("p", { class: "muted" }, empty));
  }

  // `stayed`: the photos that were not sorted, by path.
  function renderWinners(entries, stayed) {
    renderPhotoGrid(winners, { key: "winners", text: "入选照片" }, entries, {
      empty: "还没有入选的照片。",
      card: (w) =>
        photoCard("winner", {
          path: w.path,
          origin: typeof w.origin_path === "string" ? w.origin_path : w.path,
          sorted: w.sorted_path,
          where: "winners",
          groupId: w.group_id,
          groupSize: w.group_size,
          unsorted: stayedIn(stayed, w.path, "winner"),
        }),
    });
  }

  function stayedIn(stayed, path, kind) {
    const f = stayed.get(path);
    return f && f.kind === kind ? { folder: kind === "winner" ? "winners" : "losers", reason: f.reason } : null;
  }

  // `records`: the analysis records, which tell a reject of the AI review
  // from one of the defect checks.
  function renderLosers(entries, records, stayed) {
    const noteOf = (l) => {
      if (!l.prescreenReason) return null;
      const review = reviewFact(records.get(l.origin)?.review);
      return review?.rejected ? `${review.label}：${l.prescreenReason}` : `初筛：${l.prescreenReason}`;
    };
    renderPhotoGrid(losers, { key: "losers", text: "落选照片" }, entries, {
      empty: "还没有落选的照片。",
      unreadable: unsavedLosersText(lastStatus) ?? "无法读取会话文件夹里的状态文件，落选照片列不出来。",
      card: (l) =>
        photoCard("winner loser", {
          path: l.path,
          origin: l.origin,
          sorted: l.sortedPath,
          where: "losers",
          groupId: l.groupId,
          groupSize: l.groupSize,
          note: noteOf(l),
          unsorted: stayedIn(stayed, l.path, "loser"),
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
    lastStatus = status.status === "fulfilled" ? status.value : null;
    const unsorted = Array.isArray(lastStatus?.unsorted) ? lastStatus.unsorted : [];
    const stayed = new Map(unsorted.map((f) => [f.path, f]));
    renderUnsorted(lastStatus?.ready ? unsorted : []);
    if (!failed(status, "读取会话失败")) renderStats(status.value, held);
    let kept = null;
    if (winnerList.status === "fulfilled") {
      kept = new Map();
      for (const w of winnerList.value.winners ?? []) {
        if (!kept.has(w.group_id)) kept.set(w.group_id, []);
        kept.get(w.group_id).push(w);
      }
    }
    if (!failed(groups, "读取分组预览失败")) renderPreviews(groups.value.groups ?? [], kept);
    if (!failed(winnerList, "读取入选照片失败")) renderWinners(winnerList.value.winners ?? [], stayed);
    if (!failed(skippedList, "读取未分析照片失败")) renderSkipped(skippedList.value.skipped ?? []);
    const ready = status.status === "fulfilled" && status.value.ready;
    if (ready) {
      const [entries, records] = await Promise.all([loserEntries(), analysisRecords().catch(() => new Map())]);
      renderLosers(entries, records, stayed);
    }
    regroupBox.parentElement.hidden = !ready;
    previews.parentElement.hidden = !ready;
    winners.parentElement.hidden = !ready;
    losers.parentElement.hidden = !ready;
    // Without a session there are no photos to speak of.
    skipped.parentElement.hidden = !ready;
  }

  // A group whose files cannot all come back out of winners/losers keeps its
  // decision: the summary stays and says which files stood in the way. A
  // photo the user took away from where the sorting put it (and its
  // companions) is no obstacle: the group is reopened without it, and the
  // summary says so, with the engine's own words, before the user goes on.
  function reopen(g) {
    // A second click while the first is answered would reopen it again.
    if (isBusy()) return Promise.resolve();
    clearTransferFailures();
    return busy(async () => {
      try {
        const answer = await post("/api/reopen_group", { group_id: g.id });
        if (answer.ok !== true) {
          showError(`没有重新打开这一组：有文件无法从 winners/losers 移回原处：${failedFilesText(answer.failed)}`);
          await load();
          return;
        }
        const leftOut = Array.isArray(answer.left_out) ? answer.left_out : [];
        if (leftOut.length) {
          await load();
          const files = leftOut.map((f) => `${baseName(f.path)}：${f.note}`).join("；");
          fill(notice, el("div", { class: "good", id: "reopen-left-out" }, `已重新打开这一组，点“继续挑选”开始挑选。${files}。`));
          return;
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
      el(
        "span",
        { class: "bad" },
        `重新分组会丢弃所有分组里已做的挑选，${sortedBackText({ done: false })}${prescreenBackText({ done: false })}然后从第一组重新开始。确定吗？`,
      ),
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
    // The question comes below the button, at the foot of the page.
    confirmRow.scrollIntoView({ block: "nearest" });
  });

  // What a regroup does to the files already sorted: they come back to the
  // folder first (copies are removed), as it asks and once it has done so.
  function sortedBackText({ done }) {
    if (!lastStatus?.ready || lastStatus.dry_run) return "";
    if (lastStatus.mode === "copy") {
      return done ? "winners/losers 里复制出的副本都已删除，" : "winners/losers 里复制出的副本会被删除（照片本身一直在原文件夹里），";
    }
    return done ? "已整理到 winners/losers 的照片都已移回原文件夹，" : "已整理到 winners/losers 的照片会先移回原文件夹，";
  }

  // The new groups hold no pre-screen marks: the photos the pre-screen still
  // holds back come back among the groups to decide, as it asks. A photo
  // that stands alone in its new group is kept without being shown, as
  // every group of one photo is: the question says so, and once done the
  // answer counts those of the rejects (`alone`).
  function prescreenBackText({ done, held = Number(lastStatus?.prescreen_pending_count) || 0, alone = null }) {
    if (!lastStatus?.ready || !lastStatus.prescreen_enabled || held === 0) return "";
    const sorted = lastStatus.dry_run ? "" : `，也会${sortVerb(lastStatus)} winners`;
    if (!done) {
      return `初筛淘汰的 ${held} 张照片也不再算作淘汰，会回到各组里：和其他照片同组的由你挑选，单独成一组的不经挑选直接入选${sorted}，`;
    }
    if (!Number.isInteger(alone)) return `初筛淘汰的 ${held} 张照片已回到各组（单独成一组的已直接入选），`;
    if (alone === 0) return `初筛淘汰的 ${held} 张照片已回到各组，等你挑选，`;
    if (alone >= held) return `初筛淘汰的 ${held} 张照片已回到各组，都单独成一组，已不经挑选直接入选，`;
    return `初筛淘汰的 ${held} 张照片已回到各组：其中 ${alone} 张单独成一组，已不经挑选直接入选，其余 ${held - alone} 张等你挑选，`;
  }

  // What a regroup leaves to read (its notice, the new counts) is at the top
  // of the summary, and the page is at its foot, where the question was: it
  // is brought back up. Whatever comes under the pointer then takes no
  // click meant for the question's button.
  function showNotice() {
    const scroller = view.parentElement;
    const before = scroller?.scrollTop ?? 0;
    scroller?.scrollTo({ top: 0 });
    notice.scrollIntoView({ block: "nearest" });
    if ((scroller?.scrollTop ?? 0) !== before) placeMoved(view);
    else contentChanged(view);
  }

  // A regroup that cannot bring every sorted file back regroups nothing and
  // changes nothing; the summary is read again all the same.
  function regroup(values) {
    confirmRow.hidden = true;
    clearTransferFailures();
    return busy(async () => {
      const sortedBack = sortedBackText({ done: true });
      const held = Number(lastStatus?.prescreen_pending_count) || 0;
      try {
        const answer = await post("/api/regroup", values);
        const back = `${sortedBack}${prescreenBackText({ done: true, held, alone: answer?.rejects_kept_alone })}`;
        await load();
        fill(notice, el("div", { class: "good", id: "regroup-done" }, `已按新设置重新分组：${back}挑选会从第一组重新开始。`));
        showNotice();
      } catch (failure) {
        const failed = failure.body?.failed;
        if (Array.isArray(failed) && failed.length) showError(`${failure.message}：${failedFilesText(failed)}`);
        else showError(failure, "重新分组失败");
        await load();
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
    el("section", { class: "card" }, el("div", { class: "row spread" }, el("h2", {}, "总览"), tools), stats, unappliedNote, unsortedBox, notice),
    el("section", { class: "card" }, sectionTitles.previews, previewLegend, previews),
    el("section", { class: "card" }, sectionTitles.winners, winners),
    el("section", { class: "card" }, sectionTitles.losers, losers),
    el("section", { class: "card" }, sectionTitles.skipped, skipped),
    el("section", { class: "card" }, regroupBox),
  );

  // Nothing of an earlier session stays in the view: its cards are emptied
  // and come back with the next load.
  function forget() {
    lastStatus = null;
    confirmRow.hidden = true;
    for (const part of [stats, tools, previews, winners, losers, skipped, unsortedBox, unappliedNote, notice]) fill(part);
    unsortedBox.hidden = true;
    previewLegend.hidden = true;
    for (const part of [regroupBox, previews, winners, losers, skipped]) part.parentElement.hidden = true;
  }

  return { el: view, enter: () => busy(load, "正在读取总览…"), forget };
}
