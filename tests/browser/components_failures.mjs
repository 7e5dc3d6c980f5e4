// Installs that do not finish, on the components view: a run refused for a
// manifest of the other component, one whose manifest cannot be fetched, a
// paused install (paused by a press held while the page polls) that is then
// cancelled, and the cards of every stopped state the engine can report. Each card shows the error once, says nothing
// of a step that no longer runs, keeps no note of an earlier state and
// offers only the buttons that fit what is on disk; the page stops asking
// for the status once no run is live.

import fs from "node:fs";
import path from "node:path";

import { runTest, withPages } from "./harness.mjs";
import { standInComponentsDir, startComponentServer } from "./stand_ins.mjs";

const STATUS = "/api/model_components/status";

runTest(async (opts, check) => {
  const components = await startComponentServer();
  try {
    await withPages(opts, check, {}, async ({ pages, backend }) => {
      const f = pages.frame;
      const root = path.join(backend.backend_dir, "model_components");
      const stateFile = (id) => path.join(root, id, "install_state.json");
      const card = (id) => f.locator(`.component[data-component-id="${id}"]`);
      // The note a request's answer leaves on a card comes after the answer,
      // and may follow a poll that already shows the new state: waited for.
      const noted = (id, text) => card(id).locator(".component-note", { hasText: text }).waitFor().catch(() => {});
      const acts = (id) => card(id).locator(".component-actions button").evaluateAll((els) => els.map((e) => `${e.dataset.act}:${e.textContent}`));
      const occurrences = (text, part) => text.split(part).length - 1;
      // Waits for a card's phase; a page that never gets there fails the check, not the script.
      const reaches = (id, phase) =>
        f
          .locator(`.component[data-component-id="${id}"][data-phase="${phase}"]`)
          .waitFor()
          .then(() => true, () => false);

      await pages.waitView("start");
      await f.locator('[data-nav="components"]').click();
      await pages.waitView("components");
      await card("expert").waitFor();

      // The other component's manifest: the engine refuses the run (400) and,
      // in the state file, leaves the run as it stood when it stopped.
      await f.locator("#component-source").fill(components.manifestUrl("expert-quality"));
      await pages.acting("/api/model_components/install", () => card("expert").locator('[data-act="install"]').click());
      const mismatch = "manifest id mismatch: expected expert, got expert-quality";
      check.ok(await reaches("expert", "failed"), "a refused install is shown as failed");
      let text = await card("expert").innerText();
      check.equal(occurrences(text, mismatch), 1, `the card shows the engine's error once (${text})`);
      check.ok(text.includes("安装失败") && !text.includes("正在安装") && !text.includes("正在读取清单"), `the card does not say the run goes on (${text})`);
      check.equal(await card("expert").locator(".bar.indeterminate, .component-speed").count(), 0, "no moving bar and no speed for a run that ended");
      check.equal(await acts("expert"), ["install:安装"], "a run that fetched nothing offers a new install only");
      await pages.shot("components-install-refused.png");

      // The engine recorded how the run ended: once the page has that state, it stops polling.
      const statusSeen = pages.countRequests(STATUS);
      const state = JSON.parse(fs.readFileSync(stateFile("expert"), "utf8"));
      check.equal([state.status, state.current, state.error], ["error", "reading_manifest", mismatch], "the refused run recorded its error");
      await f.locator('.component[data-component-id="expert"][data-state="error"]').waitFor();
      const polled = statusSeen();
      await pages.page.waitForTimeout(1600);
      check.equal(statusSeen() - polled, 0, "no status request once no run is live");
      text = await card("expert").innerText();
      check.ok(text.includes("安装失败") && occurrences(text, mismatch) === 1, `the failed state is told in words, its error once (${text})`);
      check.equal(await acts("expert"), ["install:安装"], "a failed state offers a new install only");

      // A manifest that cannot be fetched: the state file says "error" at the manifest.
      await f.locator("#component-source").fill(`${components.base}/expert/missing.json`);
      await pages.acting("/api/model_components/install", () => card("expert").locator('[data-act="install"]').click());
      check.ok(await reaches("expert", "failed"), "a manifest failure is shown as failed");
      const broken = JSON.parse(fs.readFileSync(stateFile("expert"), "utf8"));
      check.equal([broken.status, broken.current], ["error", "reading_manifest"], "the engine recorded the manifest failure");
      text = await card("expert").innerText();
      check.equal(occurrences(text, broken.error), 1, `the manifest error is shown once (${text})`);
      check.ok(!text.includes("正在读取清单") && !text.includes(mismatch), `the card keeps no text of an earlier step or run (${text})`);
      check.equal(await acts("expert"), ["install:安装"], "nothing was downloaded: neither resume nor delete is offered");
      await pages.shot("components-manifest-failed.png");

      // Pause a download, then cancel it: the pause note goes with the files.
      const qualityFiles = JSON.parse(fs.readFileSync(path.join(standInComponentsDir(), "expert-quality", "component.json"), "utf8")).files;
      const held = components.hold("expert-quality", qualityFiles[0].path);
      await f.locator("#component-source").fill(components.manifestUrl("expert-quality"));
      await card("expert-quality").locator('[data-act="install"]').click();
      await held;
      await card("expert-quality").locator('[data-act="pause"]').waitFor();
      // Held down as a hand does, while the page polls the running install.
      await pages.acting("/api/model_components/install", () => pages.pressHeld(card("expert-quality").locator('[data-act="pause"]')));
      await f.locator('.component[data-component-id="expert-quality"][data-state="paused"]').waitFor();
      await noted("expert-quality", "安装已暂停");
      check.ok((await card("expert-quality").innerText()).includes("安装已暂停"), "the paused card says what it keeps");
      check.equal(
        await acts("expert-quality"),
        ["install:继续安装", "cancel:取消安装", "delete:删除"],
        "a paused install can be resumed, cancelled or deleted",
      );
      await pages.acting("/api/model_components/cancel", () => card("expert-quality").locator('[data-act="cancel"]').click());
      await f.locator('.component[data-component-id="expert-quality"][data-state="cancelled"]').waitFor();
      await noted("expert-quality", "安装已取消");
      text = await card("expert-quality").innerText();
      check.ok(!text.includes("安装已暂停") && !text.includes("已下载的部分会保留"), `the pause note is gone after the cancel (${text})`);
      check.ok(text.includes("安装已取消"), `the card says the install was cancelled (${text})`);
      check.ok(!fs.existsSync(path.join(root, "expert-quality.installing")), "the cancel removed the downloaded files");
      check.equal(await acts("expert-quality"), ["install:安装"], "a cancelled install offers a new install only");
      components.release();

      // A local folder whose manifest lists no model file installs, but the
      // component is not usable: the note says so instead of a verified install.
      const emptySource = fs.mkdtempSync(path.join(backend.backend_dir, "empty-source-"));
      const qualityManifest = JSON.parse(fs.readFileSync(path.join(standInComponentsDir(), "expert-quality", "component.json"), "utf8"));
      fs.writeFileSync(path.join(emptySource, "component.json"), JSON.stringify({ ...qualityManifest, files: [] }));
      await f.locator("#component-source").fill(emptySource);
      await pages.acting("/api/model_components/install", () => card("expert-quality").locator('[data-act="install"]').click());
      await f.locator('.component[data-component-id="expert-quality"][data-status="unverified"]').waitFor();
      await noted("expert-quality", "安装已结束");
      text = await card("expert-quality").innerText();
      check.ok(!text.includes("已通过校验") && text.includes("安装已结束，但组件未通过校验"), `an unusable install is not told as verified (${text})`);

      // Every stopped state, as the engine reports it: its own words and buttons.
      const base = { id: "expert", done: 0, total: 1, current: "reading_manifest", bytes_done: 0, bytes_total: 0, current_file_bytes_done: 0, current_file_bytes_total: 0, error: null };
      const file = "models/dinov2-small.onnx";
      const cases = [
        ["manifest unreadable", { status: "error", error: "read manifest failed: gone" }, "failed", ["install:安装"], ["read manifest failed: gone"], ["正在读取清单", "继续安装"]],
        ["transfer failed part way", { status: "error", current: file, done: 1, total: 5, bytes_done: 3072, bytes_total: 10240, current_file_bytes_done: 1024, error: "download failed: reset" }, "failed", ["install:继续安装", "cancel:取消安装", "delete:删除"], ["download failed: reset", "已下载 3 KB / 10 KB"], ["正在安装"]],
        ["a run that left its state behind", { status: "running", error: "unsafe model file path: ../x" }, "failed", ["install:安装"], ["unsafe model file path: ../x"], ["正在读取清单"]],
        ["a run nobody holds, no error kept", { status: "running" }, "failed", ["install:安装"], ["安装已中断，请重新安装。"], ["正在安装", "正在读取清单"]],
        ["paused", { status: "paused", current: file, done: 2, total: 5, bytes_total: 10240, bytes_done: 4096 }, "paused", ["install:继续安装", "cancel:取消安装", "delete:删除"], ["已暂停", "4 KB / 10 KB"], ["/s"]],
        ["cancelled", { status: "cancelled", current: file, done: 2, total: 5 }, "cancelled", ["install:安装"], [], ["已取消", "安装失败"]],
      ];
      for (const [what, fields, phase, buttons, shown, hidden] of cases) {
        fs.writeFileSync(stateFile("expert"), JSON.stringify({ ...base, ...fields }));
        await pages.page.reload();
        await pages.waitView("start");
        await f.locator('[data-nav="components"]').click();
        await pages.waitView("components");
        await card("expert").waitFor();
        check.equal(await card("expert").getAttribute("data-phase"), phase, `${what}: the card's phase`);
        check.equal(await acts("expert"), buttons, `${what}: the buttons`);
        text = await card("expert").innerText();
        for (const part of shown) check.equal(occurrences(text, part), 1, `${what}: "${part}" is shown once (${text})`);
        for (const part of hidden) check.ok(!text.includes(part), `${what}: "${part}" is not shown (${text})`);
        check.equal(await card("expert").locator(".bar.indeterminate, .component-speed").count(), 0, `${what}: nothing moves`);
      }

      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    components.release();
    await components.close();
  }
});
