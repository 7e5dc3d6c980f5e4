// Random sequences of every session action, and of what a user does to the
// folder meanwhile (deleting, renaming or replacing files in winners/losers,
// putting a file of their own where the session still names something), over a real
// folder whose photos share names across sub-folders and with the numbered
// names the transfers make (IMG.JPG beside IMG_1.JPG). Whatever happens:
// every group keeps its invariants; no path is named by two groups; every
// photo the user left alone is exactly where the session says it is, and in
// move mode at exactly one place; the originals are never touched in copy
// mode and each has at most one copy; a file the user put in stays where
// they put it, with its bytes; the companions of a sorted photo the user
// took away stay where they were, beside it; and every other file in
// winners/losers is one a move log accounts for.
#include <gtest/gtest.h>

#include <random>

#include "backend/session/prescreen.h"
#include "backend/session/regroup.h"
#include "backend/session/undo.h"
#include "support/session_fixture.h"

namespace vorpix {
namespace {

namespace fs = std::filesystem;
using testing::folder_files;
using testing::SessionTempDir;
using testing::write_bytes;
using Paths = std::vector<std::string>;

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

struct World {
  SessionTempDir dir;
  std::string mode;
  std::optional<SessionState> session;
  std::vector<FastImageInfo> records;
  std::map<std::string, std::string> originals;  // relative path -> content
  // Where the session keeps each photo and companion file when it is not in
  // winners/losers (absolute path -> content); paths it comes back to under
  // a new name are learnt as they appear.
  std::map<std::string, std::string> home_content;
  std::set<std::string> disturbed;  // contents the user deleted, renamed or replaced
  // Files the user put in: content -> path. Their contents are longer than any
  // photo's, so a file put in place of a photo never has that photo's size.
  std::map<std::string, std::string> foreign;
  // A photo's content -> its companions' contents; and, in move mode, for
  // each companion of a photo the user laid hands on in winners/losers,
  // where it lay then (relative path, empty for nowhere): it must not move
  // afterwards.
  std::map<std::string, std::vector<std::string>> companion_contents;
  std::map<std::string, std::string> stays_with_photo;
  std::mt19937 rng;
  // The disk refuses about half of what is asked of it during a faulty
  // action: a full or read-only folder, a busy file.
  testing::ScriptedFileOps ops;
  bool faulty = false;

  World(unsigned seed, std::string mode_) : mode(std::move(mode_)), rng(seed) {
    auto refuse = [this](const fs::path&) {
      return faulty && rng() % 2 == 0 ? std::string("Read-only file system (os error 30)")
                                      : std::string();
    };
    ops.fail_transfer = refuse;
    ops.fail_remove = refuse;
    ops.fail_create = refuse;
    const Paths photos = {"IMG_1.JPG",   "IMG_2.JPG",   "a/IMG_1.JPG", "a/IMG_3.JPG", "b/IMG_1.JPG",
                          "b/IMG_2.JPG", "IMG_4.NEF",   "c/IMG_4.JPG", "DSC_9.JPG",   "c/x.png",
                          "s/IMG.JPG",   "s/IMG_1.JPG", "t/IMG.JPG",   "IMG_1_1.JPG"};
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
    write_bytes(dir.path() / "s/IMG.CR3", "raw s/IMG");
    s.companions[dir.str("IMG_1.JPG")] = {dir.str("IMG_1.CR3"), dir.str("IMG_1.xmp")};
    s.companions[dir.str("IMG_4.NEF")] = {dir.str("IMG_4.JPG")};
    s.companions[dir.str("a/IMG_3.JPG")] = {dir.str("a/IMG_3.CR3")};
    s.companions[dir.str("s/IMG.JPG")] = {dir.str("s/IMG.CR3")};
    originals = folder_files(dir.path());
    for (const auto& [rel, content] : originals) home_content[dir.str(rel)] = content;
    for (const auto& [photo, list] : s.companions)
      for (const auto& c : list)
        companion_contents[testing::read_text_file(photo)].push_back(testing::read_text_file(c));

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

  // The files in winners/ and losers/ that the user may lay hands on.
  std::vector<fs::path> sorted_files() const {
    std::vector<fs::path> out;
    for (const char* side : {"winners", "losers"}) {
      if (!fs::exists(dir.path() / side)) continue;
      for (const auto& e : fs::directory_iterator(dir.path() / side))
        if (e.is_regular_file() && !foreign.contains(testing::read_text_file(e.path())))
          out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string put_foreign(const std::string& at) {
    const std::string content =
        "a file of the user's own, number " + std::to_string(foreign.size());
    write_bytes(at, content);
    foreign[content] = at;
    return content;
  }

  std::string user_action(unsigned which) {
    if (which == 2) {
      // A file of the user's own where the session names something but
      // nothing sits now: a photo's former place, a deleted winner's name.
      std::vector<std::string> free;
      for (const auto& p : session_named_paths(*session)) {
        if (!fs::exists(fs::symlink_status(p))) free.push_back(p);
      }
      if (free.empty()) return "foreign (no place)";
      std::sort(free.begin(), free.end());
      const std::string at = free[rng() % free.size()];
      put_foreign(at);
      return "foreign at " + fs::relative(at, dir.path()).string();
    }
    const auto files = sorted_files();
    if (files.empty()) return "touch (nothing sorted)";
    const fs::path victim = files[rng() % files.size()];
    disturbed.insert(testing::read_text_file(victim));
    if (auto it = companion_contents.find(testing::read_text_file(victim));
        mode == "move" && it != companion_contents.end()) {
      const auto now = folder_files(dir.path());
      for (const auto& c : it->second) {
        std::string at;
        for (const auto& [rel, content] : now)
          if (content == c) at = rel;
        stays_with_photo.try_emplace(c, at);
      }
    }
    const std::string rel = fs::relative(victim, dir.path()).string();
    if (which == 0) {
      fs::remove(victim);
      return "delete " + rel;
    }
    if (which == 3) {
      fs::remove(victim);
      put_foreign(victim.string());
      return "replace " + rel;
    }
    fs::path renamed = victim.parent_path() /
                       ("mine_" + std::to_string(rng() % 1000) + victim.extension().string());
    if (fs::exists(renamed)) return "rename (taken)";
    fs::rename(victim, renamed);
    return "rename " + rel;
  }

  std::string act() {
    faulty = rng() % 5 == 0;
    std::string what = faulty ? "(faulty disk) " : "";
    what += session_action();
    faulty = false;
    return what;
  }

  std::string session_action() {
    static const char* sides[] = {"left", "right", "both", "neither", "Left", ""};
    switch (rng() % 14) {
      case 0:
      case 1:
      case 2: {
        std::string side = sides[rng() % 6];
        (void)apply_choose(session, side, ops);
        return "choose " + side;
      }
      case 3: {
        std::string side = sides[rng() % 2];
        (void)apply_kick(session, side, ops);
        return "kick " + side;
      }
      case 4:
        (void)skip_group(session, ops);
        return "skip";
      case 5:
      case 6:
        (void)undo_last_step(session, ops);
        return "undo";
      case 7:
        (void)reopen_group(session, random_group_id(), ops);
        return "reopen";
      case 8: {
        if (session->groups.empty()) return "restore (nothing)";
        const GroupState& g = session->groups[rng() % session->groups.size()];
        std::string path = !g.auto_rejected.empty()
                               ? g.auto_rejected[rng() % g.auto_rejected.size()]
                           : !g.images.empty() ? g.images[rng() % g.images.size()]
                                               : dir.str("nothing");  // named, so kept in dir
        (void)restore_rejected(session, g.id, path, ops);
        return "restore";
      }
      case 9: {
        if (rng() % 2 == 0) {
          (void)confirm_prescreen(session, {}, ops);
          return "confirm";
        }
        auto partition = random_partition();
        (void)regroup_session(
            session, records, {}, [&](const auto&, const auto&) { return partition; }, ops);
        return "regroup";
      }
      default:
        return user_action(rng() % 4);
    }
  }

  // A file that came back under a new name is learnt where it lands.
  void learn_new_homes() {
    auto learn = [&](const std::string& p) {
      if (home_content.contains(p) || !fs::is_regular_file(p)) return;
      const std::string content = testing::read_text_file(p);
      if (!foreign.contains(content)) home_content[p] = content;
    };
    for (const auto& g : session->groups)
      for (const auto& p : g.images) learn(p);
    for (const auto& [photo, list] : session->companions)
      for (const auto& p : list) learn(p);
  }

  // What the session believes, checked against the folder; answers the first
  // disagreement or the empty text.
  std::string disagreement() {
    if (auto v = testing::session_invariant_violation(*session); !v.empty()) return v;
    if (auto shared = testing::paths_named_by_two_groups(*session); !shared.empty())
      return "named by two groups: " + shared.front();

    const auto files = folder_files(dir.path());
    std::map<std::string, int> count;
    for (const auto& [rel, content] : files) ++count[content];
    auto content_at = [&](const std::string& path) -> std::optional<std::string> {
      auto it = files.find(fs::relative(path, dir.path()).string());
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
    auto known = [&](const std::string& path) -> std::optional<std::string> {
      auto it = home_content.find(path);
      if (it == home_content.end() || disturbed.contains(it->second)) return std::nullopt;
      return it->second;
    };

    for (const auto& [rel, content] : originals) {
      if (mode == "move") {
        if (!disturbed.contains(content) && count[content] != 1)
          return "'" + content + "' is at " + std::to_string(count[content]) + " places";
      } else {
        if (content_at(dir.str(rel)) != content) return "original changed: " + rel;
        if (!disturbed.contains(content) && count[content] > 2)
          return "'" + content + "' copied more than once";
      }
    }

    // Every transfer a log holds: its file is where it went.
    std::map<std::string, int> logged;
    std::set<std::string> transferred;
    for (const auto& g : session->groups) {
      for (const auto& e : g.move_log) {
        ++logged[fs::relative(e.dst, dir.path()).string()];
        transferred.insert(e.src);
        const bool winner_kind = starts_with(e.kind, "winner");
        if (!starts_with(fs::relative(e.dst, dir.path()).string(),
                         winner_kind ? "winners/" : "losers/"))
          return "wrong folder: " + e.dst;
        if (auto want = known(e.src); want && content_at(e.dst) != want)
          return "logged " + e.dst + " does not hold '" + *want + "'";
      }
    }
    // A file the user put in stays where they put it, except one put at a
    // photo's own place after that photo was lost: the user decides its group
    // again and it is sorted like the photo it stands in for.
    std::map<std::string, std::string> sorted_from;  // source -> destination
    for (const auto& g : session->groups)
      for (const auto& e : g.move_log) sorted_from[e.src] = e.dst;
    for (const auto& [content, at] : foreign) {
      if (count[content] != 1) return "the user's file '" + content + "' is lost or doubled";
      // Sorted as the photo, it may also have come back under another name
      // beside a newcomer, as the photo would have.
      std::string where = at;
      for (int hop = 0; hop < 8 && content_at(where) != content; ++hop) {
        if (auto it = sorted_from.find(where); it != sorted_from.end()) {
          where = it->second;
        } else if (auto r = session->returned_paths.find(where);
                   r != session->returned_paths.end()) {
          where = r->second;
        } else {
          break;
        }
      }
      if (content_at(where) != content)
        return "the user's file '" + content + "' was taken from " + at;
    }

    // Every path the session shows holds its photo: the members of a group
    // under review, the decided places of an applied one (a logged
    // destination, or the photo's own place when it was not transferred).
    std::map<std::string, std::string> source_of;  // logged destination -> source
    for (const auto& g : session->groups)
      for (const auto& e : g.move_log) source_of[e.dst] = e.src;
    auto shown_holds = [&](const std::string& path) -> std::string {
      auto it = source_of.find(path);
      auto want = known(it == source_of.end() ? path : it->second);
      if (!want || content_at(path) == want) return {};
      return "shown " + path + " does not hold '" + *want + "'";
    };
    for (const auto& g : session->groups) {
      std::vector<std::string> shown;
      if (g.applied) {
        if (g.winner) shown.push_back(*g.winner);
        shown.insert(shown.end(), g.extra_winners.begin(), g.extra_winners.end());
        shown.insert(shown.end(), g.losers.begin(), g.losers.end());
      } else {
        shown = g.images;
      }
      for (const auto& p : shown)
        if (auto bad = shown_holds(p); !bad.empty()) return bad;
    }

    // Every photo and companion not transferred is at home.
    if (mode == "move") {
      for (const auto& g : session->groups) {
        for (const auto& p : g.images) {
          std::vector<std::string> own = {p};
          if (auto it = session->companions.find(p); it != session->companions.end())
            own.insert(own.end(), it->second.begin(), it->second.end());
          for (const auto& f : own)
            if (auto want = known(f); want && !transferred.contains(f) && content_at(f) != want)
              return f + " does not hold '" + *want + "'";
        }
      }
    }
    // No companion leaves the photo the user took away.
    for (const auto& [content, rel] : stays_with_photo) {
      if (disturbed.contains(content) || rel.empty()) continue;
      if (content_at(dir.str(rel)) != content)
        return "companion '" + content + "' left its photo's side at " + rel;
    }
    // Nothing else in winners/losers that no log accounts for.
    for (const auto& [rel, content] : files) {
      if (!starts_with(rel, "winners/") && !starts_with(rel, "losers/")) continue;
      if (foreign.contains(content) || disturbed.contains(content)) continue;
      if (stays_with_photo.contains(content)) continue;
      if (logged[rel] != 1) return "untracked file " + rel;
    }
    return {};
  }
};

TEST(SessionProperty, RandomActionsAndUserMeddlingLoseOrConfuseNothing) {
  for (const std::string mode : {"move", "copy"}) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
      World w(seed, mode);
      std::string trail = mode + " seed " + std::to_string(seed) + ":";
      for (int step = 0; step < 60; ++step) {
        trail += " " + w.act() + ";";
        w.learn_new_homes();
        ASSERT_EQ(w.disagreement(), "") << trail;
      }
      // Finish the review: every photo ends up where its group's decision
      // says. A group some of whose files stayed behind is decided again.
      (void)confirm_prescreen(w.session, {});
      // (A file the user took away fails the first reopen, which then
      // forgets it.)
      for (std::size_t i = 0; i < w.session->groups.size(); ++i) {
        const std::string id = w.session->groups[i].id;
        if (w.session->groups[i].transfer_failures.empty()) continue;
        if (reopen_group(w.session, id).value()["ok"] != true) (void)reopen_group(w.session, id);
      }
      for (int guard = 0; guard < 200; ++guard) {
        auto reply = apply_choose(w.session, "right");
        if (reply.value()["done"] == true) break;
      }
      w.learn_new_homes();
      ASSERT_EQ(w.disagreement(), "") << trail << " finish";
      std::set<std::string> transferred;
      for (const auto& g : w.session->groups) {
        ASSERT_TRUE(g.finished && g.applied) << trail;
        for (const auto& e : g.move_log) transferred.insert(e.src);
      }
      // Every photo the user left alone was sorted into winners/losers.
      for (const auto& g : w.session->groups)
        for (const auto& p : g.images) {
          auto it = w.home_content.find(p);
          if (it == w.home_content.end() || w.disturbed.contains(it->second)) continue;
          EXPECT_TRUE(transferred.contains(p)) << p << " was not transferred; " << trail;
        }
    }
  }
}

}  // namespace
}  // namespace vorpix
