// Model components and the AI provider through the pages: the start view
// offers only the engines the capability report allows and says why; the
// stand-in expert component is installed from a manifest on a local server
// (one file held half-sent, so the bar and the speed can be seen, then
// paused, resumed from where it stopped, and finished); a second install is
// cancelled; the provider form tests, saves and lists models against a
// stand-in language-model service and never shows the key; the component is
// deleted.

import fs from "node:fs";
import path from "node:path";

import { runTest, withPages } from "./harness.mjs";
import { standInComponentsDir, startComponentServer, startLlmStub } from "./stand_ins.mjs";

const KEY = "sk-pages-secret-0123456789";
const HELD = "models/insightface/w600k_r50.onnx";

runTest(async (opts, check) => {
  const components = await startComponentServer();
  const llm = await startLlmStub({
    key: KEY,
    models: ["stub-vision", "stub-mini"],
    verdictFor: () => ({ verdict: "pass", reason: "连接测试", flaws: "无", fixable: "无" }),
  });
  try {
    await withPages(opts, check, {}, async ({ pages, api, backend }) => {
      const f = pages.frame;
      const root = path.join(backend.backend_dir, "model_components");
      await pages.waitView("start");

      // Nothing installed, no provider: only the fast engine can be chosen.
      const offered = () =>
        f.locator("#engine option").evaluateAll((els) => els.filter((e) => !e.disabled).map((e) => e.value));
      await f.locator('#engine option[value="expert"][disabled]').waitFor({ state: "attached" });
      check.equal(await offered(), ["fast"], "with nothing installed only the fast engine is offered");
      const why = await f.locator("#engine-why").innerText();
      check.ok(why.includes("专家不可用：需要先安装 Expert 标准组件"), `the start view says why expert is off (${why})`);
      check.ok(why.includes("配置 AI 服务商"), "the start view says riviro needs a provider");
      await pages.shot("start-engines-unready.png");

      await f.locator("#engine-setup").click();
      await pages.waitView("components");
      const card = (id) => f.locator(`.component[data-component-id="${id}"]`);
      // The note a request's answer leaves on a card comes after the answer,
      // and may follow a poll that already shows the new state: waited for.
      const noted = (id, text) => card(id).locator(".component-note", { hasText: text }).waitFor().catch(() => {});
      await card("expert").waitFor();
      check.equal(
        await f.locator(".component").evaluateAll((els) => els.map((e) => [e.dataset.componentId, e.dataset.status])),
        [
          ["expert", "not_installed"],
          ["expert-quality", "not_installed"],
        ],
        "both components are listed, in catalogue order, not installed",
      );
      check.ok((await card("expert").innerText()).includes("约 423 MB，启用 Expert/Riviro"), "the list shows the component's description");
      check.equal(await f.locator("#component-cache-dir").innerText(), root, "the list says where components live");
      await pages.shot("components-empty.png");
      await pages.fitsWidth("components view");

      // Install from the local manifest; the recognizer model is held half-sent.
      const heldOpen = components.hold("expert", HELD);
      await f.locator("#component-source").fill(components.manifestUrl("expert"));
      await card("expert").locator('[data-act="install"]').click();
      await heldOpen;
      await card("expert").locator(`.component-file:text("${HELD}")`).waitFor();
      await card("expert").locator('.component-speed:text("/s")').waitFor();
      const running = await card("expert").innerText();
      check.ok(running.includes("正在安装"), "the card says the install runs");
      check.ok(/文件 \d \/ 5：/.test(running), `the card says which file of how many (${running})`);
      check.ok(/\d+ KB \/ \d+ KB（\d+%）/.test(running), "the card shows the bytes done of the whole");
      const width = await card("expert").locator(".bar-fill").evaluate((e) => parseFloat(e.style.width));
      check.ok(width > 0 && width < 100, `the bar is part way (${width}%)`);
      await pages.shot("components-installing.png");

      // Pause: the install request ends paused, keeping what it fetched.
      await pages.acting("/api/model_components/install", () => card("expert").locator('[data-act="pause"]').click());
      await f.locator('.component[data-component-id="expert"][data-state="paused"]').waitFor();
      await noted("expert", "安装已暂停");
      check.ok((await card("expert").innerText()).includes("安装已暂停"), "the card says the install paused");
      check.equal(await card("expert").getAttribute("data-status"), "not_installed", "a paused component is not installed");
      await pages.shot("components-paused.png");

      // Resume: only the rest of the held file is asked for.
      components.release();
      await pages.acting("/api/model_components/install", () => card("expert").locator('[data-act="install"]').click());
      await f.locator('.component[data-component-id="expert"][data-status="installed"]').waitFor();
      const asked = components.ranges().filter((r) => r.startsWith(`expert/${HELD}`));
      check.ok(
        asked.length === 2 && asked[0].endsWith(": -") && /: bytes=[1-9]\d*-$/.test(asked[1]),
        `the resumed install asks only for the rest of the file (${asked.join(" | ")})`,
      );
      await noted("expert", "安装完成");
      check.ok((await card("expert").innerText()).includes("安装完成"), "the card says the install finished");
      const standIn = path.join(standInComponentsDir(), "expert", HELD);
      check.ok(
        Buffer.compare(fs.readFileSync(path.join(root, "expert", HELD)), fs.readFileSync(standIn)) === 0,
        "the installed file is the served one, byte for byte",
      );
      await f.locator('.readiness-line[data-engine="expert"][data-ready="1"]').waitFor();
      check.equal(
        await f.locator('.readiness-line[data-engine="riviro"]').getAttribute("data-ready"),
        "0",
        "riviro still waits for a provider",
      );
      await pages.shot("components-installed.png");

      // Cancel an install of the quality component while its manifest's first file is held.
      const qualityFiles = JSON.parse(fs.readFileSync(path.join(standInComponentsDir(), "expert-quality", "component.json"), "utf8")).files;
      const qualityHeld = components.hold("expert-quality", qualityFiles[0].path);
      await f.locator("#component-source").fill(components.manifestUrl("expert-quality"));
      await card("expert-quality").locator('[data-act="install"]').click();
      await qualityHeld;
      await card("expert-quality").locator('[data-act="cancel"]').waitFor();
      await pages.acting("/api/model_components/install", () => card("expert-quality").locator('[data-act="cancel"]').click());
      await f.locator('.component[data-component-id="expert-quality"][data-state="cancelled"]').waitFor();
      await noted("expert-quality", "安装已取消");
      check.ok((await card("expert-quality").innerText()).includes("安装已取消"), "the card says the install was cancelled");
      check.ok(!fs.existsSync(path.join(root, "expert-quality.installing")), "a cancelled install leaves no temporary folder");
      check.equal(await card("expert-quality").getAttribute("data-status"), "not_installed", "a cancelled component is not installed");
      components.release();

      // The provider form against the stand-in service.
      const form = f.locator("#provider-card");
      check.ok((await f.locator("#provider-state").innerText()).includes("还没有配置"), "no provider at first");
      await form.locator("#provider-protocol").selectOption("openai_chat_completions");
      await form.locator("#provider-base-url").fill(`${llm.base}/`);
      await form.locator("#provider-model").fill("stub-vision");
      await form.locator("#provider-display-name").fill("本机测试服务");
      await form.locator("#provider-key").fill("sk-wrong-key-000000");
      await pages.acting("/api/llm/test", () => form.locator("#provider-test-button").click());
      const refused = await form.locator("#provider-test-failed").innerText();
      check.ok(refused.includes("HTTP 401"), `a wrong key is reported with the service's answer (${refused})`);
      await form.locator("#provider-key").fill(KEY);
      await pages.acting("/api/llm/test", () => form.locator("#provider-test-button").click());
      check.ok((await form.locator("#provider-test-ok").innerText()).includes("stub-vision"), "the connection test succeeds");
      check.ok((await form.locator("#provider-test-preview").innerText()).includes("连接测试"), "the test shows the answer's preview");
      await pages.acting("/api/llm/provider", () => form.locator("#provider-save").click());
      check.ok((await f.locator("#provider-state").innerText()).includes("已配置：本机测试服务 · stub-vision"), "the saved provider is shown");
      check.equal(await form.locator("#provider-key").inputValue(), "", "the key field is empty after the save");
      check.ok((await form.locator("#provider-key-note").innerText()).includes("已保存 API Key"), "the form says a key is saved");
      await pages.acting("/api/llm/models", () => form.locator("#provider-models").click());
      check.equal(
        await form.locator("#provider-model-list option").evaluateAll((els) => els.map((e) => e.value)),
        ["stub-vision", "stub-mini"],
        "the model list comes from the service",
      );
      check.equal(
        llm.requests.map((r) => [r.path, r.authorization === `Bearer ${KEY}`]),
        [
          ["/v1/chat/completions", false],
          ["/v1/chat/completions", true],
          ["/v1/chat/completions", true],
          ["/v1/models", true],
        ],
        "the service got the tests (the last one after the save) and the listing with the key typed",
      );
      await f.locator('.readiness-line[data-engine="riviro"][data-ready="1"]').waitFor();
      await pages.shot("components-provider.png");

      // Reopened, the pages never show the key, only that one is saved.
      await pages.page.reload();
      await pages.waitView("start");
      await f.locator('#engine option[value="riviro"]:not([disabled])').waitFor({ state: "attached" });
      check.equal(await offered(), ["fast", "expert", "riviro"], "with the component and a provider every engine is offered");
      for (const [engine, word] of [["expert", "专家"], ["riviro", "Riviro"], ["fast", "快速"]]) {
        await f.locator("#engine").selectOption(engine);
        check.ok((await f.locator("#engine-hint").innerText()).startsWith(word), `the engine hint describes ${engine}`);
      }
      check.equal(await f.locator(".engine-unready").count(), 0, "no engine is said to be unavailable");
      await f.locator('[data-nav="components"]').click();
      await pages.waitView("components");
      await f.locator('#provider-state:has-text("已配置")').waitFor();
      check.equal(await form.locator("#provider-base-url").inputValue(), llm.base, "the saved base URL is shown without its last slash");
      check.equal(await form.locator("#provider-key").inputValue(), "", "the saved key is not filled in");
      const html = await pages.appFrame().evaluate(() => document.documentElement.outerHTML);
      check.ok(!html.includes(KEY), "the key appears nowhere in the pages");
      check.ok(!JSON.stringify((await api("/api/llm/provider")).body).includes(KEY), "the engine's answer holds no key");

      // Delete the component: two clicks, then the folder is gone.
      await card("expert").locator('[data-act="delete"]').click();
      check.ok(fs.existsSync(path.join(root, "expert")), "one click deletes nothing");
      await pages.acting("/api/model_components/delete", () => card("expert").locator('[data-act="delete-confirm"]').click());
      await f.locator('.component[data-component-id="expert"][data-status="not_installed"]').waitFor();
      check.ok(!fs.existsSync(path.join(root, "expert")), "the component's folder is removed");
      await f.locator('.readiness-line[data-engine="expert"][data-ready="0"]').waitFor();
      await f.locator('[data-nav="start"]').click();
      await pages.waitView("start");
      await f.locator('#engine option[value="expert"][disabled]').waitFor({ state: "attached" });
      check.equal(await offered(), ["fast"], "after the delete the start view offers the fast engine only");

      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    components.release();
    await components.close();
    await llm.close();
  }
});
