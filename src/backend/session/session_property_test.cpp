// Random sequences of every session action over a real folder: whatever the
// user does, each group keeps its invariants, no file is lost or doubled in
// move mode, the originals are never touched in copy mode, and every file in
// winners/losers is one the move logs account for.
#include <gtest/gtest.h>

#include <random>

#include "backend/session/prescreen.h"
#include "backend/session/regroup.h"
#include "backend/session/undo.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::folder_contents;
using testing::folder_files;
using testing::SessionTempDir;
using testing::write_bytes;
using Paths = std::vector<std::string>;

struct World {
  SessionTempDir dir;
  std::optional<SessionState> session;
  std::vector<FastImageInfo> records;
  std::map<std::string, std::string> originals;  // relative path -> content
  std::mt19937 rng;

  World(unsigned seed, const std::string& mode) : rng(seed) {
    // Photos with clashing names across sub-folders, RAW and sidecar companions.
    const Paths photos = {"IMG_1.JPG",   "IMG_2.JPG", "a/IMG_1.JPG", "a/IMG_3.JPG", "b/IMG_1.JPG",
                          "b/IMG_2.JPG", "IMG_4.NEF", "c/IMG_4.JPG", "DSC_9.JPG",   "c/x.png"};
    SessionState s;
    s.folder = dir.str();
    s.mode = mode;
    for (const auto& p : photos) {
      write_bytes(dir.path() / p, "photo " + p);
      FastImageInfo info;
      info.path = dir.str(p);
      records.push_back(info);
    }
    write_bytes(dir.path() / "IMG_1.CR3", "raw IMG_1");
    write_bytes(dir.path() / "IMG_1.xmp", "side IMG_1");
    write_bytes(dir.path() / "IMG_4.JPG", "twin IMG_4");
    write_bytes(dir.path() / "a/IMG_3.CR3", "raw a/IMG_3");
    s.companions[dir.str("IMG_1.JPG")] = {dir.str("IMG_1.CR3"), dir.str("IMG_1.xmp")};
    s.companions[dir.str("IMG_4.NEF")] = {dir.str("IMG_4.JPG")};
    s.companions[dir.str("a/IMG_3.JPG")] = {dir.str("a/IMG_3.CR3")};
    originals = folder_files(dir.path());

    s.prescreen_enabled = rng() % 2 == 0;
    for (const auto& ig : random_partition()) {
      Paths paths;
      for (auto i : ig) paths.push_back(records[i].path);
      s.groups.push_back(new_group_state(paths));
    }
    if (s.prescreen_enabled) {
      for (auto& g : s.groups) {
        for (const auto& p : g.images)
          if (rng() % 4 == 0) {
            g.auto_rejected.push_back(p);
            g.losers.push_back(p);
            s.prescreen_rejected.push_back(p);
          }
        Paths candidates;
        for (const auto& p : g.images)
          if (std::find(g.auto_rejected.begin(), g.auto_rejected.end(), p) == g.auto_rejected.end())
            candidates.push_back(p);
        reset_group_candidates(g, candidates);
      }
    }
    session = std::move(s);
  }

  IndexGroups random_partition() {
    std::vector<std::size_t> order(records.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    IndexGroups groups;
    for (std::size_t i = 0; i < order.size();) {
      const std::size_t n = std::min<std::size_t>(1 + rng() % 4, order.size() - i);
      groups.emplace_back(order.begin() + static_cast<std::ptrdiff_t>(i),
                          order.begin() + static_cast<std::ptrdiff_t>(i + n));
      i += n;
    }
    return groups;
  }

  std::string random_group_id() {
    if (session->groups.empty() || rng() % 8 == 0) return "unknown";
    return session->groups[rng() % session->groups.size()].id;
  }

  std::string act() {
    static const char* sides[] = {"left", "right", "both", "neither", "Left", ""};
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2: {
        std::string side = sides[rng() % 6];
        (void)apply_choose(session, side);
        return "choose " + side;
      }
      case 3: {
        std::string side = sides[rng() % 2];
        (void)apply_kick(session, side);
        return "kick " + side;
      }
      case 4:
        (void)skip_group(session);
        return "skip";
      case 5:
      case 6:
        (void)undo_last_step(session);
        return "undo";
      case 7:
        (void)reopen_group(session, random_group_id());
        return "reopen";
      case 8: {
        if (session->groups.empty()) return "restore (nothing)";
        const GroupState& g = session->groups[rng() % session->groups.size()];
        std::string path = !g.auto_rejected.empty()
                               ? g.auto_rejected[rng() % g.auto_rejected.size()]
                           : !g.images.empty() ? g.images[rng() % g.images.size()]
                                               : std::string("nothing");
        (void)restore_rejected(session, g.id, path);
        return "restore";
      }
      default:
        if (rng() % 2 == 0) {
          (void)confirm_prescreen(session, {});
          return "confirm";
        }
        auto partition = random_partition();
        (void)regroup_session(session, records, {},
                              [&](const auto&, const auto&) { return partition; });
        return "regroup";
    }
  }

  // Every file under winners/ and losers/ is the destination of exactly one
  // logged transfer, holds the content of that transfer's source, and sits in
  // the folder of its kind.
  std::string check_files() const {
    const auto files = folder_files(dir.path());
    std::map<std::string, int> logged;
    for (const auto& g : session->groups) {
      for (const auto& e : g.move_log) {
        const std::string rel = fs::relative(e.dst, dir.path()).string();
        ++logged[rel];
        const bool winner_kind = e.kind.rfind("winner", 0) == 0;
        if (rel.rfind(winner_kind ? "winners/" : "losers/", 0) != 0) return "wrong folder: " + rel;
        auto src = originals.find(fs::relative(e.src, dir.path()).string());
        if (src == originals.end()) return "unknown source " + e.src;
        auto now = files.find(rel);
        if (now == files.end()) return "logged file missing: " + rel;
        if (now->second != src->second) return "content differs: " + rel;
      }
    }
    for (const auto& [rel, content] : files) {
      if (rel.rfind("winners/", 0) != 0 && rel.rfind("losers/", 0) != 0) continue;
      if (logged[rel] != 1) return "untracked file " + rel;
    }
    return {};
  }
};

void check_world(World& w, const std::string& mode, const std::string& trail) {
  ASSERT_EQ(testing::session_invariant_violation(*w.session), "") << trail;
  ASSERT_EQ(w.check_files(), "") << trail;
  if (mode == "move") {
    std::multiset<std::string> want;
    for (const auto& [rel, content] : w.originals) want.insert(content);
    ASSERT_EQ(folder_contents(w.dir.path()), want) << trail;
  } else {
    const auto files = folder_files(w.dir.path());
    for (const auto& [rel, content] : w.originals) {
      auto it = files.find(rel);
      ASSERT_TRUE(it != files.end() && it->second == content) << rel << "\n" << trail;
    }
  }
}

TEST(SessionProperty, RandomActionSequencesLoseNothing) {
  for (const std::string mode : {"move", "copy"}) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
      World w(seed, mode);
      std::string trail = mode + " seed " + std::to_string(seed) + ":";
      for (int step = 0; step < 45; ++step) {
        trail += " " + w.act() + ";";
        check_world(w, mode, trail);
        if (::testing::Test::HasFatalFailure()) return;
      }
      // Finish the review: every photo ends up where its group's decision says.
      (void)confirm_prescreen(w.session, {});
      for (int guard = 0; guard < 200; ++guard) {
        auto reply = apply_choose(w.session, "right");
        if (reply.value()["done"] == true) break;
      }
      check_world(w, mode, trail + " finish");
      if (::testing::Test::HasFatalFailure()) return;
      for (const auto& g : w.session->groups) {
        ASSERT_TRUE(g.finished && g.applied) << trail;
        std::size_t photos = 0;
        for (const auto& e : g.move_log) photos += e.kind == "winner" || e.kind == "loser";
        ASSERT_GE(photos, (g.winner ? 1u : 0u) + g.extra_winners.size() + g.losers.size())
            << "a decided photo was not transferred; " << trail;
      }
    }
  }
}

}  // namespace
}  // namespace vorpix
