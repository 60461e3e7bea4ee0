// Reads a password on standard input and prints its bcrypt hash (cost 10).
// scripts/run uses it to create the first administrator.
#include <crypt.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

int main() {
  std::string password;
  std::getline(std::cin, password);
  if (password.empty() || password.size() > 72) {
    std::fprintf(stderr, "password must be 1 to 72 bytes\n");
    return 2;
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting) == nullptr) {
    std::perror("crypt_gensalt_rn");
    return 1;
  }
  auto data = std::make_unique<crypt_data>();  // 32 KiB: kept off the stack
  const char* hash = crypt_r(password.c_str(), setting, data.get());
  if (hash == nullptr || hash[0] == '*') {
    std::fprintf(stderr, "bcrypt failed\n");
    return 1;
  }
  std::printf("%s\n", hash);
  return 0;
}
