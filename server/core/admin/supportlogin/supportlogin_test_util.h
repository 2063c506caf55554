// Test support: the password of a support login id as the support staff
// compute it, with Python's hashlib, from the description of the scheme
// alone (an independent check of our own derivation).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/format.h"
#include "server/core/admin/supportlogin/supportlogin.h"
#include "testutil/testutil.h"

namespace kestova::server::testing_util {

// The secret as 64 lower-case hexadecimal digits.
inline std::string SecretHex(const SupportSecret& s) {
  std::string out;
  for (std::uint8_t b : s) out += lib::Sprintf("%02x", b);
  return out;
}

// "" when python3 cannot be run.
inline std::string PythonSupportPassword(const std::string& id, const std::string& secret_hex) {
  const std::string script =
      "import hashlib,sys\n"
      "i=sys.argv[1].encode();s=bytes.fromhex(sys.argv[2])\n"
      "k=hashlib.pbkdf2_hmac('sha256',i,i+s,100000,8)\n"
      "a='123456789ABCDEFGHJKMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz'\n"
      "v=int.from_bytes(k,'big');o=''\n"
      "for j in range(12):\n"
      "  o+=a[v%55];v//=55\n"
      "  if j<len(k): v^=k[j]\n"
      "print(o,end='')\n";
  testutil::TempDir dir;
  testutil::WriteFile(dir.Path("derive.py"), script);
  const std::string cmd = "/usr/bin/python3 " + dir.Path("derive.py") + " " + id + " " + secret_hex;
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[64];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    pclose(p);
  }
  return out;
}

inline std::string PythonSupportPassword(const std::string& id, const SupportSecret& secret) {
  return PythonSupportPassword(id, SecretHex(secret));
}

}  // namespace kestova::server::testing_util
