// The logged-in account as every layer above the services sees it, and the
// role and status values of qd_users that decide who may log in and what
// they may do.
//
// Plain data; safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>

namespace quendal {

// qd_users.role: the administrator of the installation, or an ordinary user
// (an owner of sites and their agents).
inline constexpr int kRoleAdministrator = 1;
inline constexpr int kRoleUser = 2;

// qd_users.status of an account that may log in; every other value is a
// disabled account.
inline constexpr int64_t kUserStatusActive = 1;

// The logged-in account handed to handlers.
struct SessionUser {
  int64_t id = 0;
  std::string username;
  std::string email;  // "" when none
  int role = 0;       // kRoleAdministrator or kRoleUser
};

}  // namespace quendal
