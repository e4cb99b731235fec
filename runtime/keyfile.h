// keyfile.h
//
// CKeyFile reads the deployment secrets of the agent from its key file "<name>.key" in the work
// directory: text lines NAME=VALUE (split at the first '='; no quoting), blank lines and lines
// starting with '#' ignored, names it does not know ignored. The file must be a regular file (a
// final symbolic link is refused), owned by the effective user, with no group or other permission
// bits.
//
//   SETTINGS_KEY        64 hex digits     ARIA-256 key of the settings file
//   SETTINGS_IV         32 hex digits     its initialisation vector
//   LINK_KEY            64 hex digits     AES-256 key of the manager link
//   LINK_HELLO          text              hello key text of the client handshake
//   LINK_BANNER         17 characters     banner of every hello block
//   LINK_VERSION        15 characters     version text of the server hello
//   MANAGER_ID          1 to 31 chars     credential pair a connecting manager presents
//   MANAGER_PASSWORD    1 to 31 chars
//   DBPASS_KEY          text              key string of the stored database password cipher
//   DBPASS_DEFAULT_KEY  text              its default key string
//
// Every value is required; "text" means at least one character. Load refuses a missing,
// insecure or malformed file with a message for standard error and the log that names the file
// and the offending entry but never contains a value. The values are wiped (OPENSSL_cleanse)
// by Wipe and by the destructor, and group by group by the Wipe... calls once their users hold
// their own key schedules; callers wipe their own copies likewise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

class CKeyFile {
 public:
  static constexpr size_t kKeyBytes = 32;
  static constexpr size_t kIvBytes = 16;

  CKeyFile() = default;
  ~CKeyFile();
  CKeyFile(const CKeyFile&) = delete;
  CKeyFile& operator=(const CKeyFile&) = delete;

  // Reads and checks the file. true when every value is present and well formed; otherwise
  // false, every value wiped, and Error() tells why.
  bool Load(const char* path);
  const std::string& Error() const { return m_error; }

  const uint8_t* SettingsKey() const { return m_settingsKey.data(); }  // kKeyBytes
  const uint8_t* SettingsIv() const { return m_settingsIv.data(); }    // kIvBytes
  const uint8_t* LinkKey() const { return m_linkKey.data(); }          // kKeyBytes
  const std::string& LinkHello() const { return m_linkHello; }
  const std::string& LinkBanner() const { return m_linkBanner; }
  const std::string& LinkVersion() const { return m_linkVersion; }
  const std::string& ManagerId() const { return m_managerId; }
  const std::string& ManagerPassword() const { return m_managerPassword; }
  const std::string& DbpassKey() const { return m_dbpassKey; }
  const std::string& DbpassDefaultKey() const { return m_dbpassDefaultKey; }

  // Overwrites every value with zero bytes and empties the texts.
  void Wipe();

  // Wipe the values of one use once nothing needs them any more: SETTINGS_KEY and SETTINGS_IV
  // once the settings store holds its own copy; LINK_KEY and LINK_BANNER once the link cipher's
  // key schedules and banner are built; DBPASS_KEY and DBPASS_DEFAULT_KEY once the stored
  // password has been deciphered.
  void WipeSettingsKey();
  void WipeLinkCipher();
  void WipeDbpassKeys();

 private:
  bool Fail(const std::string& why);

  std::array<uint8_t, kKeyBytes> m_settingsKey{};
  std::array<uint8_t, kIvBytes> m_settingsIv{};
  std::array<uint8_t, kKeyBytes> m_linkKey{};
  std::string m_linkHello;
  std::string m_linkBanner;
  std::string m_linkVersion;
  std::string m_managerId;
  std::string m_managerPassword;
  std::string m_dbpassKey;
  std::string m_dbpassDefaultKey;
  std::string m_error;
};
