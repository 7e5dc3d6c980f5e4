/*
 * Runs component installs against a temporary folder and a local web server, then compares the
 * files on disk, the reported status and the saved state file with what each case should leave
 * behind. Most tests share one fixture: it writes the same model files into a source folder and
 * onto the server, and a test that installs over HTTP first serves a manifest and then calls the
 * install with that URL. Tests for pausing and cancelling write the control file from a second
 * thread while the install blocks the first. The remaining tests call the folder swap, the
 * manifest lookup and the path helpers directly.
 */
#include "backend/model_components/component_install.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "backend/model_components/install_lock.h"
#include "backend/platform/sha256.h"
#include "support/temp_dir.h"
#include "support/web_server.h"

namespace vorpix {
namespace {

using testing::pattern_bytes;
namespace fs = std::filesystem;
using testing::Fault;
using testing::read_bytes;
using testing::TempDir;
using testing::WebServer;
using testing::write_bytes;

// Sets an environment variable for the length of a test.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope instead of setting it. The old value is copied
  // into old_ first, because the pointer from getenv may stop being valid once the environment
  // changes.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value != nullptr) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  // Puts back what the constructor found. Locals are destroyed in reverse order, so two objects
  // for the same variable unwind correctly: the later one restores the value set by the earlier
  // one, which then restores the value from before the test.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Empty when the variable did not exist, which is different from existing with an empty value;
  // the destructor unsets it in the first case and sets it in the second.
  std::optional<std::string> old_;
};

// A stand-in `expert` component: its four model files (small), and the
// manifest that lists them, served over HTTP and laid out as a source folder.
class ComponentInstall : public ::testing::Test {
 protected:
  struct File {
    std::string path;
    std::string bytes;
  };
  void SetUp() override {
    // Tests pick these files by index and rely on their sizes: 300000 is large enough to interrupt
    // midway, and 0 covers a file with no content. Together they make the 303000 bytes that the
    // state is checked against.
    files_ = {{"models/dinov2-small.onnx", pattern_bytes(300000, 1)},
              {"models/insightface/det_10g.onnx", pattern_bytes(1000, 2)},
              {"models/insightface/w600k_r50.onnx", pattern_bytes(2000, 3)},
              {"models/insightface/1k3d68.onnx", pattern_bytes(0, 4)}};
    for (const auto& f : files_) {
      web_.serve("/files/" + f.path, {.body = f.bytes});
      write_bytes(source_dir() / f.path, f.bytes);
    }
    // This manifest carries no URLs, so the installer has to find the files beside it, under the
    // same relative paths.
    write_bytes(source_dir() / "component.json", manifest(false).dump());
  }

  fs::path root() const { return dir_ / "model_components"; }
  fs::path source_dir() const { return dir_ / "source"; }
  // The state lives in the component's own folder and not in expert.installing, so it can still be
  // read after a cancelled run has removed the temporary folder.
  fs::path state_file() const { return root() / "expert/install_state.json"; }
  const CatalogueEntry& catalogued() const { return *find_catalogue_entry("expert"); }

  // The manifest; with URLs pointing at the web server when \p remote.
  nlohmann::json manifest(bool remote, const std::string& sha_case = "lower") const {
    nlohmann::json files = nlohmann::json::array();
    for (const auto& f : files_) {
      // Digest and size come from files_ at the time of the call. A test that changes the bytes
      // must do so before it builds the manifest, and must serve the new body as well.
      std::string sha = sha256_hex(f.bytes);
      if (sha_case == "upper") {
        // toupper is undefined for negative values, hence the cast to unsigned char before the
        // call.
        for (auto& c : sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      nlohmann::json entry = {{"path", f.path}, {"sha256", sha}, {"size_bytes", f.bytes.size()}};
      if (remote) entry["url"] = web_.url("/files/" + f.path);
      files.push_back(entry);
    }
    return {{"id", "expert"},           {"version", "onnx-v1"},
            {"runtime", "onnxruntime"}, {"models", {"dinov2-small"}},
            {"files", files},           {"checksum_status", "whatever the source says"}};
  }
  void serve_manifest(const nlohmann::json& m) {
    // Serving the same address again replaces the manifest for the next install, so from_url() can
    // stay the same through a test.
    web_.serve("/files/component.json", {.body = m.dump(), .content_type = "application/json"});
  }
  ComponentInstallRequest from_url() const {
    return {.id = "expert", .manifest_url = web_.url("/files/component.json")};
  }
  std::expected<InstallResult, Error> install(const ComponentInstallRequest& request,
                                              const InstallOptions& options = {}) {
    return install_component(request, root(), catalogued(), options);
  }
  // Compares against the present content of files_, so after a reinstall it expects the new bytes.
  // It also requires that the temporary folder is gone and that the status, worked out afresh from
  // the disk, agrees.
  void expect_installed() const {
    for (const auto& f : files_) {
      EXPECT_EQ(read_bytes(root() / "expert" / f.path), f.bytes) << f.path;
    }
    EXPECT_FALSE(fs::exists(root() / "expert.installing"));
    EXPECT_EQ(component_status(root(), catalogued()).status, "installed");
  }

  std::vector<File> files_;
  TempDir dir_;
  WebServer web_;
};

TEST_F(ComponentInstall, FromASourceFolder) {
  auto got = install({.id = "expert", .source_dir = source_dir().string()});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->end, InstallEnd::done);
  EXPECT_EQ(got->view.status, "installed");
  expect_installed();

  auto manifest = parse_component_manifest(read_bytes(root() / "expert/component.json"));
  ASSERT_TRUE(manifest);
  // The source manifest holds a different text in this field, so this proves that the installer
  // writes its own verdict and does not copy the one it was given.
  EXPECT_EQ(manifest->checksum_status, "verified");
  EXPECT_TRUE(manifest->installed_at->starts_with("unix:"));
  EXPECT_EQ(manifest->models, std::vector<std::string>{"dinov2-small"});

  auto state = read_install_state(state_file());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "done");
  // Files are counted, the empty one included, so four of four are done.
  EXPECT_EQ(state->done, 4u);
  EXPECT_EQ(state->total, 4u);
  // 300000 + 1000 + 2000 + 0 bytes.
  EXPECT_EQ(state->bytes_done, 303000u);
  EXPECT_EQ(state->bytes_total, 303000u);
  EXPECT_FALSE(state->error);
}

TEST_F(ComponentInstall, FromManifestFileFileUrlAndHttp) {
  auto from_file =
      install({.id = "expert", .manifest_path = (source_dir() / "component.json").string()});
  ASSERT_TRUE(from_file) << from_file.error().text;
  expect_installed();

  // A file URL with a percent escape, and entries that name their files by file URL.
  fs::rename(source_dir(), dir_ / "so urce");
  // The folder has just been renamed, so the old source path no longer exists and the files can be
  // found only through the new URLs.
  nlohmann::json local = manifest(false);
  for (auto& entry : local["files"]) {
    // These URLs hold the space as it is, while the manifest URL below writes it as %20. Both
    // spellings have to reach the same folder.
    entry["url"] = "file://" + (dir_ / "so urce" / entry["path"].get<std::string>()).string();
  }
  write_bytes(dir_ / "so urce/component.json", local.dump());
  std::string url = "file://" + (dir_ / "so%20urce/component.json").string();
  auto from_file_url = install({.id = "expert", .manifest_url = url});
  ASSERT_TRUE(from_file_url) << from_file_url.error().text;
  expect_installed();

  serve_manifest(manifest(true, "upper"));  // a digest in capitals matches too
  auto from_http = install(from_url());
  ASSERT_TRUE(from_http) << from_http.error().text;
  expect_installed();
}

TEST_F(ComponentInstall, OverHttpsTrustingTheTestCertificate) {
  WebServer tls(testing::make_certificate(dir_.path()));
  nlohmann::json m = manifest(false);
  for (std::size_t i = 0; i < files_.size(); ++i) {
    tls.serve("/files/" + files_[i].path, {.body = files_[i].bytes});
    m["files"][i]["url"] = tls.url("/files/" + files_[i].path);
  }
  tls.serve("/files/component.json", {.body = m.dump()});
  const ComponentInstallRequest request{.id = "expert",
                                        .manifest_url = tls.url("/files/component.json")};
  // The certificate is not known to the system, so without ca_file the run must already stop at
  // the manifest download. Only the start of the message is compared, as the rest is the reason
  // for the failed connection.
  auto untrusted = install(request);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().text.starts_with("download manifest failed: "))
      << untrusted.error().text;
  auto got = install(request, {.ca_file = dir_ / "cert.pem"});
  ASSERT_TRUE(got) << got.error().text;
  expect_installed();
}

TEST_F(ComponentInstall, ManifestsThatAreRefused) {
  struct Case {
    const char* name;
    nlohmann::json manifest;
    ErrorKind kind;
    std::string message;
  };
  // Each case starts from a fresh valid manifest and spoils one field, so the expected message can
  // come only from that field.
  std::vector<Case> cases;
  nlohmann::json m = manifest(true);
  m["version"] = "onnx-v2";
  cases.push_back(
      {"version", m, ErrorKind::bad_input, "version mismatch: expected onnx-v1, got onnx-v2"});
  m = manifest(true);
  m["runtime"] = "tensorflow";
  cases.push_back({"runtime", m, ErrorKind::bad_input,
                   "runtime mismatch: expected onnxruntime, got tensorflow"});
  m = manifest(true);
  m["id"] = "expert-quality";
  cases.push_back(
      {"id", m, ErrorKind::bad_input, "manifest id mismatch: expected expert, got expert-quality"});
  // Covers climbing out, absolute paths, a leading dot, a drive letter, a backslash and an empty
  // path. The message repeats the path as given, so for the empty one it ends right after the
  // colon and space.
  for (const char* path : {"../evil.onnx", "/etc/evil", "./models/a", "models/../../a",
                           "C:/models/a", "models\\a", ""}) {
    m = manifest(true);
    m["files"][1]["path"] = path;
    cases.push_back(
        {path, m, ErrorKind::bad_input, std::string("unsafe model file path: ") + path});
  }
  m = manifest(true);
  // Here the key is missing, while the next case sets its value to null; both count as absent and
  // give the same message.
  m["files"][2].erase("sha256");
  cases.push_back({"download without a digest", m, ErrorKind::bad_input,
                   "component file models/insightface/w600k_r50.onnx is downloaded and needs both "
                   "sha256 and size_bytes"});
  m = manifest(true);
  m["files"][2]["size_bytes"] = nullptr;
  cases.push_back({"download without a size", m, ErrorKind::bad_input,
                   "component file models/insightface/w600k_r50.onnx is downloaded and needs both "
                   "sha256 and size_bytes"});
  m = manifest(true);
  // A manifest from a file may use such URLs, as the file URL test shows. One that came over HTTP
  // may not, or a server could have local files copied into the component.
  m["files"][0]["url"] = "file:///etc/passwd";
  cases.push_back({"a fetched manifest naming a local file", m, ErrorKind::bad_input,
                   "component file models/dinov2-small.onnx names a local file, which only a local "
                   "manifest may do"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serve_manifest(c.manifest);
    auto got = install(from_url());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text, c.message);
    EXPECT_EQ(got.error().details, (nlohmann::json{{"unavailable", false}}));
    // The check is on the models folder, where the first download would land. Refusal has to come
    // before any file is fetched, even when the bad entry is not the first.
    EXPECT_FALSE(fs::exists(root() / "expert.installing/models")) << "nothing was fetched";
    // The run is over: its state says how it ended, not "running".
    auto state = read_install_state(state_file());
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, "error");
    EXPECT_EQ(state->error, c.message);
    // The step recorded is still the reading of the manifest, which shows that the run never
    // reached a file.
    EXPECT_EQ(state->current, "reading_manifest");
  }
}

TEST_F(ComponentInstall, ManifestsThatCannotBeRead) {
  web_.serve("/files/page.html", {.body = "\xEF\xBB\xBF<html>\r\n<body>" + std::string(100, 'x'),
                                  .content_type = "text/html"});
  auto html = install({.id = "expert", .manifest_url = web_.url("/files/page.html")});
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().kind, ErrorKind::internal);
  EXPECT_TRUE(html.error().text.starts_with("parse manifest failed: ")) << html.error().text;
  // The excerpt is 80 characters long, not bytes: the byte order mark counts as 1, <html> as 6,
  // the carriage return and newline become 2 spaces, <body> is 6, and 65 of the 100 x characters
  // fill the rest. Counted in bytes it would be 82.
  const std::string tail = "; status=200 OK; body starts with `\xEF\xBB\xBF<html>  <body>" +
                           std::string(65, 'x') +
                           "`. 请检查服务器上的 component.json 是否为合法 JSON，"
                           "且地址没有返回 HTML/空白页面。";
  EXPECT_TRUE(html.error().text.ends_with(tail)) << html.error().text;
  auto state = read_install_state(state_file());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "error");
  // The saved state carries the same text as the returned error, so someone who only polls the
  // state sees the full reason.
  EXPECT_EQ(state->error, html.error().text);

  auto missing = install({.id = "expert", .manifest_url = web_.url("/files/none.json")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with(
      "download manifest failed: HTTP status 404 Not Found for url (http://"))
      << missing.error().text;

  auto no_file = install({.id = "expert", .manifest_path = (dir_ / "none.json").string()});
  ASSERT_FALSE(no_file);
  // The user named this file in the request, so the message leaves out its path, unlike the source
  // folder case below.
  EXPECT_EQ(no_file.error().text, "read manifest failed: No such file or directory (os error 2)");
  auto folder = install({.id = "expert", .manifest_path = source_dir().string()});
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().text, "read manifest failed: Is a directory (os error 21)");
  // A source folder's manifest is a file the user never named: the text names it.
  auto no_manifest = install({.id = "expert", .source_dir = (dir_ / "empty").string()});
  ASSERT_FALSE(no_manifest);
  EXPECT_EQ(no_manifest.error().text,
            "read manifest failed: " + (dir_ / "empty/component.json").string() +
                ": No such file or directory (os error 2)");

  // A byte order mark followed by blank lines is not valid JSON as it stands;
  // parse_component_manifest removes both before parsing, so this install has to succeed.
  web_.serve("/files/bom.json", {.body = "\xEF\xBB\xBF\n\n" + manifest(true).dump()});
  auto bom = install({.id = "expert", .manifest_url = web_.url("/files/bom.json")});
  EXPECT_TRUE(bom) << bom.error().text;
}

TEST_F(ComponentInstall, NulInAPathIsRefused) {
  // The length is given because a string built from the literal alone would end at the NUL: 4
  // characters of /tmp, the NUL and the x make 6.
  auto request_nul = install({.id = "expert", .source_dir = std::string("/tmp\0x", 6)});
  ASSERT_FALSE(request_nul);
  EXPECT_EQ(request_nul.error().kind, ErrorKind::bad_input);

  // Once %00 is decoded, a C call would read the path only up to the NUL, and that part names a
  // manifest that exists. Without the refusal the install would carry on with a file other than
  // the one asked for.
  auto escaped =
      install({.id = "expert",
               .manifest_url = "file://" + source_dir().string() + "/component.json%00.txt"});
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error().text,
            "read manifest failed: invalid file URL: the path holds a NUL byte");
}

TEST_F(ComponentInstall, AFileThatFailsItsCheckIsNotKept) {
  nlohmann::json m = manifest(true);
  // A digest of the right length that does not match the content, so the failure comes from
  // comparing hashes and not from the format of the field.
  m["files"][1]["sha256"] = std::string(64, '0');
  serve_manifest(m);
  auto got = install(from_url());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::bad_input);
  EXPECT_EQ(got.error().text, "sha256 mismatch for models/insightface/det_10g.onnx: expected " +
                                  std::string(64, '0') + ", got " + sha256_hex(files_[1].bytes));
  EXPECT_FALSE(fs::exists(root() / "expert.installing/models/insightface/det_10g.onnx"));
  auto state = read_install_state(state_file());
  EXPECT_EQ(state->status, "error");
  // The first file was finished and the second was not counted, although all of its 1000 bytes had
  // arrived: the digest is compared only after the whole file is there.
  EXPECT_EQ(state->done, 1u);
  EXPECT_EQ(state->current_file_bytes_done, 1000u);

  // The next run keeps the finished file it can prove, fetches the rest again.
  serve_manifest(manifest(true));
  got = install(from_url());
  ASSERT_TRUE(got) << got.error().text;
  expect_installed();
  // One entry is recorded for each request. The first file was fetched in the failed run and
  // reused in the second; the file with the wrong digest was fetched in both.
  EXPECT_EQ(web_.ranges_seen("/files/models/dinov2-small.onnx").size(), 1u);
  EXPECT_EQ(web_.ranges_seen("/files/models/insightface/det_10g.onnx").size(), 2u);

  // A manifest size the download never reaches.
  m = manifest(true);
  // The digest still fits the 2000 bytes that are served, so the size alone has to cause the
  // refusal.
  m["files"][2]["size_bytes"] = 5000;
  serve_manifest(m);
  got = install(from_url());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text,
            "size mismatch for models/insightface/w600k_r50.onnx: expected 5000, got 2000");
}

TEST_F(ComponentInstall, AFinishedFileIsHashedBeforeItIsSkipped) {
  // An earlier run left a file of the right size but the wrong bytes under its
  // final name (as older versions could): it is fetched again, not trusted.
  ASSERT_TRUE(write_install_state(state_file(), install_state_paused("expert", "x", 1, 4)));
  // Exactly as long as the real file, so a comparison of sizes would accept it and only the hash
  // tells them apart.
  write_bytes(root() / "expert.installing/models/insightface/det_10g.onnx", std::string(1000, '!'));
  serve_manifest(manifest(true));
  auto got = install(from_url());
  ASSERT_TRUE(got) << got.error().text;
  expect_installed();
}

TEST_F(ComponentInstall, PauseThenResumeFetchesOnlyTheRest) {
  // The fault applies once: the first request stops after 120000 bytes and holds the run there,
  // and the request made on resuming gets the remainder.
  web_.serve(
      "/files/models/dinov2-small.onnx",
      {.body = files_[0].bytes, .fault = Fault::stall, .fault_at = 120000, .fault_times = 1});
  serve_manifest(manifest(true));
  std::thread pauser([&] {
    // Pause once the stalled download has written its first bytes.
    const auto part = root() / "expert.installing/models/dinov2-small.onnx.part";
    // The deadline keeps the thread from waiting forever if the install fails early and the part
    // file never grows.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!fs::exists(part) || fs::file_size(part) < 120000) &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // An ASSERT inside this lambda returns from the lambda only, so the test body goes on and
    // still joins the thread.
    ASSERT_TRUE(write_install_control(root() / "expert/install_control.json", true, false));
  });
  auto paused = install(from_url());
  // Joined before the first ASSERT on the result: leaving the test early with a joinable thread
  // would end the whole program in the thread's destructor.
  pauser.join();
  ASSERT_TRUE(paused) << paused.error().text;
  EXPECT_EQ(paused->end, InstallEnd::paused);
  auto state = read_install_state(state_file());
  EXPECT_EQ(state->status, "paused");
  EXPECT_EQ(state->current, "models/dinov2-small.onnx");
  // Zero although 120000 bytes are on disk: install_state_paused fills in only the file counts.
  // The part file itself, and not the state, decides where the download goes on.
  EXPECT_EQ(state->current_file_bytes_done, 0u);
  EXPECT_EQ(paused->view.status, "not_installed");

  auto resumed = install(from_url());
  ASSERT_TRUE(resumed) << resumed.error().text;
  expect_installed();
  // The first request had no Range header and shows as an empty string. The second starts at byte
  // 120000, so only the last 180000 of 300000 bytes are sent again.
  EXPECT_EQ(web_.ranges_seen("/files/models/dinov2-small.onnx"),
            (std::vector<std::string>{"", "bytes=120000-"}));
  // A pause request that stayed behind could stop a later run, so it must be gone once the resumed
  // run has finished.
  EXPECT_FALSE(fs::exists(root() / "expert/install_control.json"));
}

TEST_F(ComponentInstall, CancelRemovesTheTemporaryFolder) {
  serve_manifest(manifest(true));
  // This file is in no manifest, so it shows that a cancel removes the whole temporary folder and
  // not just the files the run knows about.
  write_bytes(root() / "expert.installing/models/leftover", "x");
  ASSERT_TRUE(write_install_state(state_file(), install_state_paused("expert", "x", 0, 4)));
  // The run deletes the control file of earlier runs; this one arrives once
  // the first file is being fetched.
  std::thread canceller([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto fetching = [&] {
      auto s = read_install_state(state_file());
      // The state prepared above names a different current file, so the old record cannot satisfy
      // this check; it turns true only when the new run has reached the first download.
      return s && s->current == "models/dinov2-small.onnx";
    };
    while (!fetching() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(write_install_control(root() / "expert/install_control.json", false, true));
  });
  // Set after the thread has started but before the install, which is early enough since the
  // thread waits for the run's state. The stall after 1000 bytes keeps the run inside the first
  // file until the cancel is written.
  web_.serve("/files/models/dinov2-small.onnx",
             {.body = files_[0].bytes, .fault = Fault::stall, .fault_at = 1000, .fault_times = 1});
  auto got = install(from_url());
  canceller.join();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->end, InstallEnd::cancelled);
  EXPECT_FALSE(fs::exists(root() / "expert.installing"));
  EXPECT_EQ(read_install_state(state_file())->status, "cancelled");
}

// A cancel that arrives while the bytes flow (not before the first byte, not
// in a stall) ends the run cancelled, whatever libcurl calls after the stop.
TEST_F(ComponentInstall, CancelWhileTheBytesFlow) {
  // Slowed and not stalled, so data keeps arriving while the cancel is noticed.
  web_.serve("/files/models/dinov2-small.onnx",
             {.body = files_[0].bytes, .fault = Fault::slow, .fault_at = 40000});
  serve_manifest(manifest(true));
  std::thread canceller([&] {
    const auto part = root() / "expert.installing/models/dinov2-small.onnx.part";
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto flowing = [&] {
      // The part file may not exist yet. The overload with an error code reports that without
      // throwing; an exception that left the thread function would end the program.
      std::error_code ec;
      const auto size = fs::file_size(part, ec);
      // 20000 of 300000 bytes: the transfer has clearly begun and is far from its end when the
      // cancel is written.
      return !ec && size >= 20000;
    };
    while (!flowing() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(write_install_control(root() / "expert/install_control.json", false, true));
  });
  auto got = install(from_url());
  canceller.join();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->end, InstallEnd::cancelled);
  auto state = read_install_state(state_file());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, "cancelled");
  EXPECT_EQ(state->current, "models/dinov2-small.onnx");
  // Stopping a transfer makes it end early, but a cancel the user asked for must not be recorded
  // as a download error.
  EXPECT_FALSE(state->error);
  EXPECT_FALSE(fs::exists(root() / "expert.installing")) << "no part file stays";
}

TEST_F(ComponentInstall, ReinstallKeepsTheOldComponentUntilTheSwap) {
  ASSERT_TRUE(install({.id = "expert", .source_dir = source_dir().string()}));
  // Copied before files_ changes, to show later that the installed file is still the first one.
  const std::string old_bytes = files_[0].bytes;

  files_[0].bytes = pattern_bytes(300000, 9);
  // The server still holds the body from SetUp, which would not match the digest in the new
  // manifest.
  web_.serve("/files/models/dinov2-small.onnx", {.body = files_[0].bytes});
  serve_manifest(manifest(true));
  InstallOptions failing;
  // Takes the place of the final swap and fails there, after the new files are ready, which is the
  // latest moment at which the old component could be damaged.
  failing.activate = [](const fs::path&, const fs::path&) -> std::expected<void, std::string> {
    return std::unexpected("Device or resource busy (os error 16)");
  };
  auto failed = install(from_url(), failing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::internal);
  EXPECT_EQ(failed.error().text,
            "activate component failed: Device or resource busy (os error 16)");
  EXPECT_EQ(component_status(root(), catalogued()).status, "installed")
      << "the old one still works";
  EXPECT_EQ(read_bytes(root() / "expert/models/dinov2-small.onnx"), old_bytes);

  auto replaced = install(from_url());
  ASSERT_TRUE(replaced) << replaced.error().text;
  expect_installed();
  EXPECT_FALSE(fs::exists(root() / "expert.old"));
}

TEST(SwapInFolder, NewFolderTakesThePlaceAndTheOldOneIsLeftToRemove) {
  TempDir dir;
  write_bytes(dir / "expert.installing/component.json", "new");
  // With nothing at the target this is a plain move, and the source name is free afterwards.
  ASSERT_TRUE(swap_in_folder(dir / "expert.installing", dir / "expert"));
  EXPECT_EQ(read_bytes(dir / "expert/component.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "expert.installing"));

  write_bytes(dir / "expert.installing/component.json", "newer");
  // With a folder at the target the two trade places: the new one becomes expert and the previous
  // one ends up under expert.installing, where the caller has to remove it.
  ASSERT_TRUE(swap_in_folder(dir / "expert.installing", dir / "expert"));
  EXPECT_EQ(read_bytes(dir / "expert/component.json"), "newer");
  EXPECT_EQ(read_bytes(dir / "expert.installing/component.json"), "new");

  auto missing = swap_in_folder(dir / "none", dir / "expert");
  ASSERT_FALSE(missing);
  EXPECT_EQ(read_bytes(dir / "expert/component.json"), "newer") << "a failed swap changes nothing";
}

TEST_F(ComponentInstall, OneRunPerComponent) {
  // The test itself holds the lock as long as this variable lives, so the install below meets a
  // run that seems to be in progress.
  auto lock = InstallLock::try_take(root(), "expert");
  ASSERT_TRUE(lock && *lock);
  auto second = install({.id = "expert", .source_dir = source_dir().string()});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::conflict);
  EXPECT_EQ(second.error().details["component"]["id"], "expert");
  EXPECT_FALSE(fs::exists(state_file())) << "the refused run touched nothing";

  // Another component is not held up.
  auto other = install_component({.id = "expert-quality", .source_dir = (dir_ / "q").string()},
                                 root(), *find_catalogue_entry("expert-quality"));
  ASSERT_FALSE(other);
  // The folder q does not exist, so this install fails as well, but for a different reason: it got
  // past the lock, which is held for each component separately.
  EXPECT_NE(other.error().kind, ErrorKind::conflict);
}

TEST_F(ComponentInstall, OddButValidManifests) {
  nlohmann::json empty = manifest(false);
  empty["files"] = nlohmann::json::array();
  write_bytes(dir_ / "empty/component.json", empty.dump());
  auto got = install({.id = "expert", .source_dir = (dir_ / "empty").string()});
  ASSERT_TRUE(got) << got.error().text;
  auto state = read_install_state(state_file());
  // A manifest without files is still reported as 1 of 1, not 0 of 0, while the byte total stays
  // 0.
  EXPECT_EQ(state->done, 1u);
  EXPECT_EQ(state->total, 1u);
  EXPECT_EQ(state->bytes_total, 0u);
  EXPECT_TRUE(fs::exists(root() / "expert/component.json"));
  EXPECT_FALSE(fs::exists(root() / "expert/models"));

  EXPECT_EQ(got->view.status, "unverified") << "no model files: installed, not usable";

  // Files copied from this machine without digests are the user's own copy:
  // they install usable, and answer, stamp and status agree.
  nlohmann::json bare = manifest(false);
  // Only the digests are removed. For a local copy that is allowed, whereas a download without one
  // is refused.
  for (auto& entry : bare["files"]) entry.erase("sha256");
  // A dot in the middle of a path is dropped and the file lands under the plain name, as checked
  // below; a dot at the start is refused.
  bare["files"][1]["path"] = "models/./insightface/det_10g.onnx";
  write_bytes(source_dir() / "component.json", bare.dump());
  got = install({.id = "expert", .source_dir = source_dir().string()});
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->end, InstallEnd::done);
  EXPECT_EQ(got->view.status, "installed");
  EXPECT_FALSE(got->view.download_required);
  EXPECT_EQ(got->view.manifest->checksum_status, "verified");
  EXPECT_EQ(read_bytes(root() / "expert/models/insightface/det_10g.onnx"), files_[1].bytes);
  EXPECT_TRUE(is_component_installed(root(), "expert"));

  // A usable component is never replaced by one that would not be.
  got = install({.id = "expert", .source_dir = (dir_ / "empty").string()});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ErrorKind::bad_input);
  EXPECT_EQ(got.error().text, "新的组件 expert 不可用（unverified），已保留当前可用的版本。");
  EXPECT_EQ(component_status(root(), catalogued()).status, "installed");
  // Besides the status, the bytes are compared, since the refusal comes for a finished install and
  // must leave the usable one untouched.
  EXPECT_EQ(read_bytes(root() / "expert/models/dinov2-small.onnx"), files_[0].bytes);
  auto refused = read_install_state(state_file());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, "error");
  EXPECT_EQ(refused->error, got.error().text);

  // A file without a URL in a fetched manifest has nowhere to come from.
  nlohmann::json no_url = manifest(true);
  // This is the empty file: even with no bytes to fetch, an entry from a fetched manifest must say
  // where it comes from.
  no_url["files"][3].erase("url");
  serve_manifest(no_url);
  auto failed = install(from_url());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "component file models/insightface/1k3d68.onnx has no url");
  EXPECT_EQ(read_install_state(state_file())->status, "error");
}

TEST(ComponentManifestSource, RequestThenEnvironmentThenUpdateServer) {
  const CatalogueEntry& quality = *find_catalogue_entry("expert-quality");
  using Kind = ManifestSource::Kind;
  // The three variables are cleared first, so that settings on the machine running the test cannot
  // decide the result.
  ScopedEnv a("VORPIX_EXPERT_QUALITY_SOURCE_DIR", nullptr);
  ScopedEnv b("VORPIX_EXPERT_QUALITY_MANIFEST_PATH", nullptr);
  ScopedEnv c("VORPIX_EXPERT_QUALITY_MANIFEST_URL", nullptr);
  // With neither a request field nor a variable, the address is built from the component id and
  // the catalogue version.
  auto source = resolve_component_manifest({.id = "expert-quality"}, quality);
  EXPECT_EQ(source.kind, Kind::manifest_url);
  EXPECT_EQ(
      source.location,
      "https://updates.vorpix.invalid/vorpix/components/expert-quality/onnx-v1/component.json");

  // A variable with nothing but whitespace counts as unset, so the lookup moves on to the manifest
  // path. That one is used as it stands, including its leading space.
  ScopedEnv blank("VORPIX_EXPERT_QUALITY_SOURCE_DIR", " \t ");
  ScopedEnv path("VORPIX_EXPERT_QUALITY_MANIFEST_PATH", " /m.json");
  source = resolve_component_manifest({.id = "expert-quality"}, quality);
  EXPECT_EQ(source.kind, Kind::manifest_file);
  EXPECT_EQ(source.location, " /m.json") << "taken untrimmed";

  // The source folder wins over a URL in the same request, and both come before the manifest path
  // that is still set in the environment.
  source = resolve_component_manifest(
      {.id = "expert-quality", .manifest_url = "u", .source_dir = "/s"}, quality);
  EXPECT_EQ(source.kind, Kind::source_dir);
  source = resolve_component_manifest({.id = "expert-quality", .manifest_url = ""}, quality);
  EXPECT_EQ(source.kind, Kind::manifest_url);
  EXPECT_EQ(source.location, "") << "a request field counts even when empty";
}

TEST(ComponentPaths, FileUrls) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///data/c/component.json", "/data/c/component.json"},
      {"file://file:///data/a%20b.json", "/data/a b.json"},
      {"file:///C:/models/x.json", "C:/models/x.json"},
      {"file:///data/%e6%a8%a1%E5%9E%8B", "/data/模型"},
      {"file:///data/a%2", std::nullopt},
      {"file:///data/a%zz", std::nullopt},
      {"file:///data/a%00b", std::nullopt},
      {std::string("file:///data/a\0b", 16), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_file_url(c.url);
    if (c.path) {
      ASSERT_TRUE(got) << c.url;
      EXPECT_EQ(got->string(), *c.path);
    } else {
      EXPECT_FALSE(got) << c.url;
    }
  }
}

TEST(ComponentPaths, SafeRelativePaths) {
  struct Case {
    std::string path;
    std::optional<std::string> safe;
  };
  // Inner dots and doubled slashes are folded away, while .. is refused even where the result
  // would stay inside, as in models/../a. Colons and backslashes are refused on this platform too,
  // although they are legal in its file names. Non-ASCII names pass; control characters do not.
  const Case cases[] = {
      {"models/a.onnx", "models/a.onnx"},
      {"models/./a.onnx", "models/a.onnx"},
      {"models//a.onnx", "models/a.onnx"},
      {"quality_preprocessor.json", "quality_preprocessor.json"},
      {"模型/a.onnx", "模型/a.onnx"},
      {"../a", std::nullopt},
      {"models/../a", std::nullopt},
      {"/abs/a", std::nullopt},
      {"./a", std::nullopt},
      {"C:/a", std::nullopt},
      {"models/c:x", std::nullopt},
      {"models\\a", std::nullopt},
      {"\\\\server\\share\\a", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"a\nb", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = safe_relative_path(c.path);
    if (c.safe) {
      ASSERT_TRUE(got) << c.path;
      EXPECT_EQ(got->string(), *c.safe);
    } else {
      EXPECT_FALSE(got) << c.path;
    }
  }
}

}  // namespace
}  // namespace vorpix
