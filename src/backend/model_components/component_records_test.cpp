/*
 * Pins down the component records as text: the exact bytes written, the input accepted or refused,
 * and what a reader returns for a missing or damaged file. Tests that touch the disk each work in
 * a TempDir of their own and share no state. They put files there with the record writers or with
 * write_bytes, then check the raw bytes, the values read back, or both. Whole texts are compared,
 * so adding, renaming or moving a record field means changing the expected strings here.
 */
#include "backend/model_components/component_records.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.h"

namespace vorpix {
namespace {

using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

TEST(ComponentRecords, StateIsWrittenExactlyAsTheRecordFormatSays) {
  TempDir dir;
  const auto path = dir / "expert/install_state.json";  // the folder is made
  ASSERT_TRUE(write_install_state(path, install_state_running("expert", "reading_manifest", 0, 1)));
  // Equality of the whole text also fixes the two-space indent and the absence of a newline after
  // the last brace.
  EXPECT_EQ(read_bytes(path),
            "{\n"
            "  \"id\": \"expert\",\n"
            "  \"status\": \"running\",\n"
            "  \"done\": 0,\n"
            "  \"total\": 1,\n"
            "  \"current\": \"reading_manifest\",\n"
            "  \"bytes_done\": 0,\n"
            "  \"bytes_total\": 0,\n"
            "  \"current_file_bytes_done\": 0,\n"
            "  \"current_file_bytes_total\": 0,\n"
            "  \"error\": null\n"
            "}");

  InstallState failed = install_state_failed("expert", "models/a\tb.onnx", 2, 5, "坏了 \"x\"\x01");
  failed.bytes_done = 7;
  ASSERT_TRUE(write_install_state(path, failed));
  auto back = read_install_state(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->status, "error");
  EXPECT_EQ(back->current, "models/a\tb.onnx");
  EXPECT_EQ(back->error, "坏了 \"x\"\x01");
  EXPECT_EQ(back->bytes_done, 7u);
  EXPECT_NE(read_bytes(path).find(R"("current": "models/a\tb.onnx")"), std::string::npos);
  EXPECT_NE(read_bytes(path).find(R"("error": "坏了 \"x\"\u0001")"), std::string::npos);

  const InstallState done = install_state_done("expert", 3);
  EXPECT_EQ(done.done, 3u);
  EXPECT_EQ(done.total, 3u);
  EXPECT_EQ(done.current, "");
  EXPECT_FALSE(done.error);
}

TEST(ComponentRecords, ManifestKeepsOnlyItsOwnKeysAndWritesThemAll) {
  // The unknown keys sit at both levels, `extra` in the manifest and `mirror` in a file entry, and
  // neither may reach the output. Known keys left out here must still be written, as [] or null.
  auto m = parse_component_manifest(
      R"({"id":"expert","version":"onnx-v1","runtime":"onnxruntime","extra":{"a":1},)"
      R"("files":[{"path":"models/a.onnx","mirror":"x"}]})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_TRUE(m->models.empty());
  EXPECT_FALSE(m->installed_at);
  EXPECT_EQ(component_manifest_text(*m),
            "{\n"
            "  \"id\": \"expert\",\n"
            "  \"version\": \"onnx-v1\",\n"
            "  \"runtime\": \"onnxruntime\",\n"
            "  \"models\": [],\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"models/a.onnx\",\n"
            "      \"url\": null,\n"
            "      \"sha256\": null,\n"
            "      \"size_bytes\": null\n"
            "    }\n"
            "  ],\n"
            "  \"installed_at\": null,\n"
            "  \"checksum_status\": null\n"
            "}");
  // As a JSON value (inside the component view) the keys come sorted.
  EXPECT_EQ(component_manifest_json(*m).dump(),
            R"({"checksum_status":null,"files":[{"path":"models/a.onnx","sha256":null,)"
            R"("size_bytes":null,"url":null}],"id":"expert","installed_at":null,"models":[],)"
            R"("runtime":"onnxruntime","version":"onnx-v1"})");
}

TEST(ComponentRecords, ManifestReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    const char* error_start;  // nullptr: reads
  };
  // Kept without braces so that a case can append to it: the duplicate case adds a second id, the
  // size cases add a files list.
  const std::string base = R"("id":"e","version":"v","runtime":"r")";
  // With id and version both missing, the expected message also fixes that id is the one reported.
  // The array holds the right values in field order and must still be refused.
  const Case cases[] = {
      {"byte-order marks and blank lines first", "\xEF\xBB\xBF\xEF\xBB\xBF\n \u3000{" + base + "}",
       nullptr},
      {"white space after", "{" + base + "}\r\n\t ", nullptr},
      {"text after", "{" + base + "} x", "trailing characters"},
      {"no id, no version", R"({"runtime":"r"})", "missing field `id`"},
      {"key twice", "{" + base + R"(,"id":"e"})", "duplicate field `id`"},
      {"negative size", "{" + base + R"(,"files":[{"path":"a","size_bytes":-1}]})", "invalid"},
      {"fractional size", "{" + base + R"(,"files":[{"path":"a","size_bytes":1.5}]})", "invalid"},
      {"null models", "{" + base + R"(,"models":null})", "invalid type: null"},
      {"an array", R"(["e","v","r"])", "invalid type"},
  };
  for (const auto& c : cases) {
    auto got = parse_component_manifest(c.text);
    if (c.error_start == nullptr) {
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    } else {
      // Has to be ASSERT: error() may only be called on a result that holds no value, so the test
      // must stop before the next line.
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().starts_with(c.error_start)) << c.name << ": " << got.error();
    }
  }
}

TEST(ComponentRecords, StateAndControlReadersNeverFail) {
  TempDir dir;
  const auto state = dir / "install_state.json";
  const std::string fields = R"("id":"e","status":"running","done":0,"total":1,"current":"")";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  // A null is accepted for `error`, which is optional, but not for a counter, which may only be
  // left out. The half-written text is cut after 20 characters of the fields, giving
  // {"id":"e","status":"r with the string still open.
  const Case cases[] = {
      {"plain", "{" + fields + "}", true},
      {"byte-order mark", "\xEF\xBB\xBF{" + fields + "}", false},
      {"null byte counter", "{" + fields + R"(,"bytes_done":null})", false},
      {"null error", "{" + fields + R"(,"error":null})", true},
      {"no status", R"({"id":"e","done":0,"total":1,"current":""})", false},
      {"half written", "{" + fields.substr(0, 20), false},
  };
  for (const auto& c : cases) {
    write_bytes(state, c.text);
    EXPECT_EQ(read_install_state(state).has_value(), c.reads) << c.name;
  }
  // The loop left the half-written text in the file. A valid state has to replace it, because the
  // next line dereferences the result without a check.
  write_bytes(state, "{" + fields + "}");
  EXPECT_EQ(read_install_state(state)->bytes_total, 0u) << "missing counters read as 0";
  EXPECT_FALSE(read_install_state(dir / "missing.json"));

  const auto control = dir / "install_control.json";
  write_bytes(control, "{}");
  EXPECT_FALSE(read_install_control(control).pause_requested);
  EXPECT_FALSE(read_install_control(dir / "none.json").cancel_requested);
  ASSERT_TRUE(write_install_control(control, false, true));
  // Each write replaces both flags; nothing is merged with the file. The cancel request from the
  // line before is therefore gone afterwards.
  ASSERT_TRUE(write_install_control(control, true, false));  // the later request alone remains
  EXPECT_TRUE(read_install_control(control).pause_requested);
  EXPECT_FALSE(read_install_control(control).cancel_requested);
  EXPECT_EQ(read_bytes(control),
            "{\n  \"pause_requested\": true,\n  \"cancel_requested\": false\n}");
}

// The installation and a pause request may write the state at the same
// moment: a reader must see one whole file or the other, never a mix.
TEST(ComponentRecords, WritersTakingTurnsNeverLeaveHalfAFile) {
  TempDir dir;
  const auto path = dir / "install_state.json";
  // The file must exist before the reading loop starts, since a missing file also reads as no
  // state and would be counted as unreadable.
  ASSERT_TRUE(write_install_state(path, install_state_running("e", "a", 0, 1)));
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  auto writer = [&](std::string current) {
    InstallState s = install_state_running("e", std::move(current), 0, 1);
    while (!stop) {
      if (!write_install_state(path, s)) ++failures;
    }
  };
  // The lengths differ widely on purpose: if the short text were written over the long one in
  // place, the leftover tail would make the file unreadable.
  std::thread a(writer, std::string(3000, 'a'));
  std::thread b(writer, "b");
  int unreadable = 0;
  // Failures are counted, not asserted: an ASSERT returning from here would destroy threads not
  // yet joined, which terminates the program.
  for (int i = 0; i < 2000; ++i) {
    if (!read_install_state(path)) ++unreadable;
  }
  // Must come before the joins, as the writers loop until they see it.
  stop = true;
  a.join();
  b.join();
  EXPECT_EQ(unreadable, 0);
  EXPECT_EQ(failures, 0);
  // Checked only after both joins, when no writer can still have a temporary file in use.
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename(), "install_state.json") << "no temporary is left behind";
  }
}

TEST(ComponentRecords, TimeStamp) {
  const std::string stamp = unix_time_stamp();
  ASSERT_TRUE(stamp.starts_with("unix:"));
  // The bound lies in late 2023, so a stamp of "unix:0" or a clock set far back fails here.
  EXPECT_GT(std::stoll(stamp.substr(5)), 1'700'000'000);
}

}  // namespace
}  // namespace vorpix
