// Stand-ins of the outside services the engine talks to, on 127.0.0.1:
// a server of model components (their manifests and files, one file held
// half-sent until the test lets it go) and a language-model service speaking
// the OpenAI chat-completions format.

import fs from "node:fs";
import http from "node:http";
import path from "node:path";

import { jpegSize } from "./harness.mjs";

function listen(server) {
  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve(`http://127.0.0.1:${port}`);
    });
  });
}

function closeServer(server) {
  server.closeAllConnections?.();
  return new Promise((resolve) => server.close(resolve));
}

/** The stand-in model components that the build writes (tests/fixtures/make_models.py). */
export function standInComponentsDir() {
  const build = process.env.VORPIX_BUILD_DIR;
  if (!build) throw new Error("VORPIX_BUILD_DIR is not set");
  const dir = path.join(build, "fixtures", "models", "model_components");
  if (!fs.existsSync(path.join(dir, "expert", "component.json"))) {
    throw new Error(`the stand-in models are missing in ${dir} (build the model_fixtures target)`);
  }
  return dir;
}

/**
 * Serves each stand-in component under /<id>/: its manifest at
 * /<id>/component.json, rewritten so that every file is downloaded from
 * here, and the files with byte ranges. While `hold` is set ({id, file}),
 * that file is answered with its first half and then kept open without
 * another byte until `release()`. `ranges` records the Range header of every
 * file request as "<id>/<file>: <range or ->".
 */
export async function startComponentServer() {
  const root = standInComponentsDir();
  const state = { hold: null, ranges: [], waiting: [] };
  let base = "";
  let heldArrived = () => {};

  function manifest(id) {
    const text = fs.readFileSync(path.join(root, id, "component.json"), "utf8");
    const m = JSON.parse(text);
    for (const file of m.files) file.url = `${base}/${id}/${file.path}`;
    return JSON.stringify(m);
  }

  const server = http.createServer((req, res) => {
    const [, id, ...rest] = decodeURIComponent(new URL(req.url, base).pathname).split("/");
    const relative = rest.join("/");
    if (!["expert", "expert-quality"].includes(id) || relative.includes("..")) {
      res.writeHead(404).end();
      return;
    }
    if (relative === "component.json") {
      res.writeHead(200, { "content-type": "application/json" }).end(manifest(id));
      return;
    }
    const file = path.join(root, id, relative);
    if (!fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const data = fs.readFileSync(file);
    const range = req.headers.range ?? "";
    state.ranges.push(`${id}/${relative}: ${range || "-"}`);
    let from = 0;
    const asked = /^bytes=(\d+)-$/.exec(range);
    if (asked) from = Number(asked[1]);
    if (from >= data.length && data.length > 0) {
      res.writeHead(416, { "content-range": `bytes */${data.length}` }).end();
      return;
    }
    const head = { "content-type": "application/octet-stream", "content-length": String(data.length - from) };
    if (asked) head["content-range"] = `bytes ${from}-${data.length - 1}/${data.length}`;
    res.writeHead(asked ? 206 : 200, head);
    const held = state.hold && state.hold.id === id && state.hold.file === relative;
    if (!held) {
      res.end(data.subarray(from));
      return;
    }
    const half = Math.max(from, Math.floor(data.length / 2));
    res.write(data.subarray(from, half));
    state.waiting.push(() => res.end(data.subarray(half)));
    heldArrived(from);
  });
  base = await listen(server);

  return {
    base,
    manifestUrl: (id) => `${base}/${id}/component.json`,
    ranges: () => [...state.ranges],
    /** Holds `file` of component `id` half-sent; answers a promise of the first such request. */
    hold(id, file) {
      state.hold = { id, file };
      return new Promise((resolve) => (heldArrived = resolve));
    },
    /** Lets every held answer finish, and holds nothing more. */
    release() {
      state.hold = null;
      for (const finish of state.waiting.splice(0)) finish();
    },
    close: () => closeServer(server),
  };
}

/**
 * A language-model service under /v1 for the key `key`: GET /v1/models
 * lists `models`; POST /v1/chat/completions answers the verdict that
 * `verdictFor({width, height})` gives for the photo it was sent (a JSON text
 * with verdict, reason, flaws, fixable). Every request is recorded as
 * {path, authorization, size}.
 */
export async function startLlmStub({ key, models, verdictFor }) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const pathname = new URL(req.url, "http://127.0.0.1").pathname;
      const entry = { path: pathname, authorization: req.headers.authorization ?? "", size: null };
      requests.push(entry);
      const json = (status, body) => res.writeHead(status, { "content-type": "application/json" }).end(JSON.stringify(body));
      if (entry.authorization !== `Bearer ${key}`) return json(401, { error: { message: "invalid api key" } });
      if (req.method === "GET" && pathname === "/v1/models") {
        return json(200, { object: "list", data: models.map((id) => ({ id, object: "model" })) });
      }
      if (req.method === "POST" && pathname === "/v1/chat/completions") {
        let url = "";
        try {
          const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
          url = body.messages[0].content.find((part) => part.type === "image_url").image_url.url;
        } catch {
          return json(400, { error: { message: "bad request" } });
        }
        const photo = Buffer.from(url.replace(/^data:image\/jpeg;base64,/, ""), "base64");
        entry.size = jpegSize(photo);
        const verdict = verdictFor(entry.size);
        return json(200, {
          id: "stub",
          object: "chat.completion",
          choices: [{ index: 0, message: { role: "assistant", content: JSON.stringify(verdict) }, finish_reason: "stop" }],
        });
      }
      return json(404, { error: { message: "not found" } });
    });
  });
  const base = await listen(server);
  return { base: `${base}/v1`, requests, close: () => closeServer(server) };
}
