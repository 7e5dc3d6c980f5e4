// The AI-provider settings form against a stand-in language-model service:
// the model list says how to reach it before anything is saved and fills
// the model field once loaded; saving tests the saved settings at once, so a
// wrong key shows beside the saved state; a riviro run that the service
// refuses ends with a Chinese line before the service's text; deleting the
// settings asks first.

import fs from "node:fs";
import path from "node:path";

import { jobEnd, makeShots, runTest, withPages, workFolder } from "./harness.mjs";
import { standInComponentsDir, startLlmStub } from "./stand_ins.mjs";

const KEY = "sk-provider-pages-0123456789";
const WRONG = "sk-wrong-key-000000";
// A dated model ID of 24 characters, as services name their snapshots.
const LONG_MODEL = "gpt-4o-mini-2024-07-18v2";

runTest(async (opts, check) => {
  const [work, cleanUp] = workFolder("provider");
  const folder = path.join(work, "shoot");
  makeShots(folder, { "IMG_0001.jpg": ["A", {}], "IMG_0002.jpg": ["B", {}] });
  const llm = await startLlmStub({
    key: KEY,
    models: ["stub-vision", "stub-mini"],
    verdictFor: () => ({ verdict: "pass", reason: "连接测试", flaws: "无", fixable: "无" }),
  });
  try {
    await withPages(opts, check, {}, async ({ pages, api, backend }) => {
      const f = pages.frame;
      const form = f.locator("#provider-card");
      // The text of an element that may be missing, without waiting for it.
      const textOf = async (selector) => {
        const found = f.locator(selector);
        return (await found.count()) > 0 ? found.first().innerText() : "";
      };
      // Runs `act` and waits (at most the harness's deadline) for the answer of `route`.
      const answered = async (route, act) => {
        const seen = pages.page.waitForResponse((r) => new URL(r.url()).pathname === route).then(() => true, () => false);
        await act();
        const got = await seen;
        await pages.idle();
        return got;
      };
      const save = () => answered("/api/llm/test", () => form.locator("#provider-save").click());

      await pages.waitView("start");
      await f.locator('[data-nav="components"]').click();
      await pages.waitView("components");
      await f.locator('#provider-state:has-text("还没有配置")').waitFor();

      // Before any save the list cannot be fetched: the form says how to get it.
      check.ok(await form.locator("#provider-models").isDisabled(), "the model list waits for saved settings");
      const hint = await textOf("#provider-models-hint");
      check.ok(hint.includes("先填任意模型 ID 保存"), `the form says how to reach the model list (${hint})`);
      await pages.shot("provider-empty.png");

      // A guessed model and a wrong key: saving says at once that the service refuses.
      await form.locator("#provider-protocol").selectOption("openai_chat_completions");
      await form.locator("#provider-base-url").fill(llm.base);
      await form.locator("#provider-model").fill("guess-model");
      await form.locator("#provider-display-name").fill("本机测试服务");
      await form.locator("#provider-key").fill(WRONG);

      // A number outside the range its label gives is refused with that
      // range before anything is sent, by saving and by the connection test.
      const CONCURRENCY = "并发数必须是 1 到 32 之间的整数";
      const TIMEOUT = "超时必须是 5 到 300 秒之间的整数";
      const sent = [pages.countRequests("/api/llm/provider"), pages.countRequests("/api/llm/test")];
      for (const [field, value, refusal, button] of [
        ["#provider-concurrency", "0", CONCURRENCY, "#provider-save"],
        ["#provider-concurrency", "33", CONCURRENCY, "#provider-save"],
        ["#provider-concurrency", "1000", CONCURRENCY, "#provider-save"],
        ["#provider-concurrency", "-3", CONCURRENCY, "#provider-save"],
        ["#provider-concurrency", "2.5", CONCURRENCY, "#provider-save"],
        ["#provider-concurrency", "1e", CONCURRENCY, "#provider-save"],
        ["#provider-timeout", "4", TIMEOUT, "#provider-save"],
        ["#provider-timeout", "301", TIMEOUT, "#provider-save"],
        ["#provider-timeout", "1000", TIMEOUT, "#provider-save"],
        ["#provider-timeout", "0", TIMEOUT, "#provider-test-button"],
      ]) {
        const input = form.locator(field);
        await input.fill("");
        // Typed key by key, as a person does: "1e" is no number the field can give.
        await input.pressSequentially(value);
        await form.locator(button).click();
        await pages.idle();
        check.equal(await pages.errors(), refusal, `${field} ${JSON.stringify(value)} is refused by ${button} with the label's range`);
        check.equal(await input.evaluate((e) => e === document.activeElement), true, `${field} ${JSON.stringify(value)}: the field is put in focus`);
        await pages.clearErrors();
        await input.fill("");
      }
      check.equal(sent.map((count) => count()), [0, 0], "nothing is sent for a refused number");
      check.equal((await api("/api/llm/provider")).body.config, null, "nothing was saved");
      // The ends of the ranges are taken as they are.
      await form.locator("#provider-concurrency").fill("32");
      await form.locator("#provider-timeout").fill("5");
      check.ok(await save(), "saving tests the saved settings");
      const kept = (await api("/api/llm/provider")).body.config;
      check.equal([kept?.max_concurrency, kept?.timeout_seconds], [32, 5], "the ends of the ranges are saved as given");
      await form.locator("#provider-concurrency").fill("1");
      await form.locator("#provider-timeout").fill("300");
      check.ok(await save(), "saving again with the other ends");
      const other = (await api("/api/llm/provider")).body.config;
      check.equal([other?.max_concurrency, other?.timeout_seconds], [1, 300], "the other ends of the ranges are saved as given");
      check.ok((await textOf("#provider-state")).includes("已配置：本机测试服务 · guess-model"), "the settings are saved");
      check.ok((await textOf("#provider-check")).includes("连接失败"), `the failed test shows beside the saved state (${await textOf("#provider-state")})`);
      const refused = await textOf("#provider-test-failed");
      check.ok(refused.startsWith("连接测试未通过：") && refused.includes("HTTP 401"), `the service's refusal is shown (${refused})`);
      check.equal(llm.requests.at(-1)?.authorization, `Bearer ${WRONG}`, "the test used the saved key");
      await form.locator("#provider-test").scrollIntoViewIfNeeded();
      await pages.shot("provider-saved-wrong-key.png");

      // The right key: the test passes.
      await form.locator("#provider-key").fill(KEY);
      check.ok(await save(), "saving again tests again");
      check.ok((await textOf("#provider-check")).includes("连接正常"), "the passed test shows beside the saved state");
      check.equal(await textOf("#provider-test-failed"), "", "no refusal is left over");
      check.ok((await textOf("#provider-models-hint")).includes("已保存的设置"), "with saved settings the hint says where the list comes from");

      // The list replaces the guessed model and offers the others.
      check.ok(await answered("/api/llm/models", () => form.locator("#provider-models").click()), "the model list is fetched");
      check.equal(await form.locator("#provider-model").inputValue(), "stub-vision", "the model field takes the first listed model in place of the guess");
      const pick = form.locator("#provider-model-pick");
      check.equal(
        (await pick.count()) > 0 ? await pick.locator("option").evaluateAll((els) => els.map((e) => e.value)) : [],
        ["stub-vision", "stub-mini"],
        "the listed models can be picked",
      );
      if ((await pick.count()) > 0 && (await pick.isVisible())) await pick.selectOption("stub-mini");
      check.equal(await form.locator("#provider-model").inputValue(), "stub-mini", "picking a model fills the field");

      // A dated model ID can be read whole in the field at every window
      // width from the desktop frame's 740 px up, the picker shown.
      await form.locator("#provider-model").fill(LONG_MODEL);
      const modelRoom = () =>
        form.locator("#provider-model").evaluate((input) => {
          const style = getComputedStyle(input);
          const ctx = document.createElement("canvas").getContext("2d");
          ctx.font = `${style.fontStyle} ${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
          const room = input.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
          return { need: Math.ceil(ctx.measureText(input.value).width), room: Math.floor(room) };
        });
      for (const width of [740, 860, 1000, 1080, 1600]) {
        await pages.page.setViewportSize({ width, height: 720 });
        const { need, room } = await modelRoom();
        check.ok(need <= room, `at ${width} px the model ID field shows all ${LONG_MODEL.length} characters (${need} <= ${room} px)`);
        await pages.fitsWidth(`provider form at ${width} px`);
        if (width === 740) {
          await form.locator("#provider-model").scrollIntoViewIfNeeded();
          await pages.shot("provider-model-740.png");
        }
      }
      await pages.page.setViewportSize({ width: 1080, height: 720 });
      await form.locator("#provider-model").scrollIntoViewIfNeeded();
      await pages.shot("provider-model-1080.png");
      await pick.selectOption("stub-mini");
      check.equal(await form.locator("#provider-model").inputValue(), "stub-mini", "the picker still fills the field");
      await form.locator("#provider-models-note").scrollIntoViewIfNeeded();
      await pages.shot("provider-models-listed.png");
      await save();
      check.ok((await textOf("#provider-state")).includes("· stub-mini"), "the picked model is saved");

      // A riviro run whose key the service refuses ends on the review, said in Chinese first.
      const installed = await api("/api/model_components/install", { id: "expert", source_dir: path.join(standInComponentsDir(), "expert") });
      check.equal([installed.status, installed.body.ok], [200, true], "the stand-in expert component installs");
      await form.locator("#provider-key").fill(WRONG);
      await save();
      await pages.startRun(folder, { engine: "riviro", prescreen: false });
      const job = await jobEnd(api, pages.page);
      check.ok(job.status === "error" && job.error.startsWith("AI provider returned HTTP 401"), `the run ends on the service's refusal (${job.error})`);
      await f.locator('#job-message:has-text("HTTP 401")').waitFor();
      const said = await textOf("#job-message");
      check.ok(said.startsWith(`AI 评审失败：${job.error.slice(0, 40)}`), `the progress view puts the review failure first (${said})`);
      await pages.shot("provider-run-refused.png");

      // Deleting the settings asks first; keeping them deletes nothing.
      await f.locator('[data-nav="components"]').click();
      await pages.waitView("components");
      await f.locator('#provider-state:has-text("已配置")').waitFor();
      const keyFile = path.join(backend.backend_dir, "llm_provider", "provider.key");
      check.ok(fs.existsSync(keyFile), "the key is saved in the backend's folder");
      await form.locator("#provider-delete").click();
      await pages.idle();
      check.equal((await api("/api/llm/provider")).body.configured, true, "one click deletes nothing");
      check.ok((await textOf("#provider-card .provider-delete")).includes("删除 AI 服务商设置和已保存的 API Key？"), "the form asks before it deletes");
      await form.locator(".provider-delete").scrollIntoViewIfNeeded();
      await pages.shot("provider-delete-asked.png");
      if ((await form.locator("#provider-delete-keep").count()) > 0) await form.locator("#provider-delete-keep").click();
      check.equal(await form.locator("#provider-delete-confirm").count(), 0, "keeping the settings closes the question");
      check.ok(fs.existsSync(keyFile), "keeping the settings leaves the saved key");
      await form.locator("#provider-delete").click();
      if ((await form.locator("#provider-delete-confirm").count()) > 0) {
        await pages.acting("/api/llm/provider", () => form.locator("#provider-delete-confirm").click());
      }
      await f.locator('#provider-state:has-text("还没有配置")').waitFor().catch(() => {});
      const after = (await api("/api/llm/provider")).body;
      check.equal([after.configured, after.key_configured], [false, false], "the confirmed delete removes the settings and the key");
      check.ok(!fs.existsSync(keyFile), "the key file is gone");
      check.equal(await textOf("#provider-check"), "", "no connection result outlives the settings");

      check.equal(pages.pageErrors, [], "no script errors");
      check.equal(await pages.errors(), "", "no error was shown");
    });
  } finally {
    await llm.close();
    cleanUp();
  }
});
