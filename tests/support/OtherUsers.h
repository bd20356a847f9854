#pragma once
// Other users for the tests of shared folders: a forked child takes a user's
// and groups' ids (numbers no account need hold) before its body runs, so
// that the kernel judges its opens, renames and ownership changes as that
// user's. Only root can give a child other ids; elsewhere the tests skip.
#include <grp.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "FaultInjection.h"

namespace korvane::test {

struct OtherUser {
    uid_t uid;
    gid_t gid;                    // the user's own group
    std::vector<gid_t> groups;    // the groups the user belongs to besides
};

// A project group, and two of its members, each with a group of their own.
inline constexpr gid_t kProjectGroup = 61010;
inline const OtherUser kAnn{61001, 61001, {kProjectGroup}};
inline const OtherUser kBen{61002, 61002, {kProjectGroup}};

inline bool canActAsOtherUsers() { return ::geteuid() == 0; }
inline constexpr const char* kNotRoot = "only root can act as other users here";

// Runs `body` in a forked child as `user` and waits for it.
inline ChildOutcome runAs(const OtherUser& user, const ChildBody& body) {
    return runInChild([&](std::string& why) {
        if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
            ::setuid(user.uid) != 0) {
            why = std::string("cannot become user ") + std::to_string(user.uid) + ": " + std::strerror(errno);
            return kChildSkipped;
        }
        return body(why);
    });
}

}  // namespace korvane::test
