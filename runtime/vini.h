// vini.h
//
// CVini is the settings store: one JSON document held in memory and kept on disk as
// "<name>.eini", the document's compact JSON text zero-padded to a multiple of 16 bytes and
// enciphered whole with ARIA-256-CBC under the deployment's key and initialisation vector (at
// most 8192 bytes, no header, no MAC). Each setting is a member named after its key whose value is
// an entry object {"comment", "id", "value"}; values are texts, integers are stored as decimal
// text. An in-memory "used" mark per entry records which keys were read or written since the last
// load or save, so that the agent can drop keys nothing reads; it is never saved.
//
// A plain legacy file "<name>.ini" of NAME = VALUE lines is migrated into the encrypted file once.
//
// Nothing is lost on disk: a settings file that exists but cannot be loaded (wrong key, damaged,
// not a JSON object) is moved aside to "<name>.eini.bad" (or ".bad.1" ... when that exists)
// before anything can be saved over it, and saves go to a temporary file that is flushed and
// renamed over the old one. Every operation takes the store's mutex, so session and worker
// threads may share it; each operation is atomic, sequences of them are not. Exceptions of the
// JSON library stop at this class: the operations report failure instead.
#pragma once

#include <json/json.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

class CVini {
 public:
  static constexpr size_t kKeyBytes = 32;
  static constexpr size_t kIvBytes = 16;
  static constexpr size_t kMaxFileBytes = 8192;

  // settings_path: "<name>.eini"; legacy_path: "<name>.ini"; key and iv: kKeyBytes and kIvBytes
  // (copied, and wiped again by the destructor).
  CVini(std::string settings_path, std::string legacy_path, const uint8_t* key, const uint8_t* iv);
  virtual ~CVini();
  CVini(const CVini&) = delete;
  CVini& operator=(const CVini&) = delete;

  // Stores {"id": name, "value": value, "used": true} under name. An empty comment keeps the
  // comment already stored for name. false only when the document could not be changed.
  bool Set(const char* name, const char* value, const char* comment);
  bool SetInt(const char* name, int value, const char* comment);
  // Set and SaveProfile as one step under the store's lock: no other user of the store comes
  // between the write and the save. false when the save failed (the value stays written).
  bool SaveSetting(const char* name, const char* value, const char* comment);

  // true, the value in out and the entry marked used, when the entry has a non-empty value.
  // Otherwise false and out becomes def when one is given; without a default out stays as it was
  // for an absent key and becomes empty for an empty value. Reading an absent key leaves a null
  // member behind, which is saved as null and otherwise ignored.
  bool GetString(const char* name, std::string& out, const char* def = nullptr);
  // As GetString, the value converted with atoi.
  bool GetInt(const char* name, int& out, std::optional<int> def = std::nullopt);

  // Removes every entry with a non-empty "id" that is not marked used; returns how many.
  int RemoveUnused();
  // Marks an existing entry used; an empty name does nothing.
  void MarkUsed(const char* name);
  // Removes every "used" mark.
  void StripUsed();

  // Writes the settings file (the marks are removed first). false when the enciphered document
  // would exceed kMaxFileBytes, when an unreadable old file could not be moved aside, or when
  // the file could not be written; the old file then stays as it was.
  bool Save();
  // Reads the settings file. false for a missing or empty file, and for one that cannot be
  // deciphered into a JSON object (the document is then reset and the file moved aside).
  // Comments in the JSON text are read over and dropped.
  bool Load();
  // Reads the legacy file's lines into the store; true when at least one entry was stored.
  bool LoadLegacyIni();

  // "#comment" and "id = value" lines for every entry to the console (DBPASS shown as ****).
  void Print();
  // Writes the whole document, indented and unencrypted (DBPASS shown as ****), to the legacy
  // file name with ".json" appended.
  void DumpJson();

  // The service frame's load: Load; on failure logs "Failed to read ..." and, with migrate set,
  // migrates the legacy file, saves, and removes the legacy file once the save has succeeded.
  // Result: that of Load.
  bool LoadProfile(bool migrate);
  // The service frame's save: Save, logging "Failed to write ..." when it fails.
  bool SaveProfile();

  const std::string& SettingsPath() const { return m_settingsPath; }
  const std::string& LegacyPath() const { return m_legacyPath; }

 private:
  friend bool GetProfileString(const char*, char*, size_t, const char*);

  template <typename R, typename Fn>
  R Locked(R fallback, Fn fn);
  // The entry's value when the entry exists (marked used when non-empty); nullopt when absent.
  std::optional<std::string> Lookup(const char* name);
  void DoSet(const char* name, const char* value, const char* comment);
  bool DoSave();
  bool DoLoad();
  bool DoLoadLegacyIni();
  void DoStripUsed();
  bool ParseDocument(const char* text, size_t length);
  void SetAside();

  std::string m_settingsPath;
  std::string m_legacyPath;
  std::array<uint8_t, kKeyBytes> m_key{};
  std::array<uint8_t, kIvBytes> m_iv{};
  Json::Value m_root;
  // Set when an unreadable settings file could not be moved aside: saving would destroy it.
  bool m_saveBlocked = false;
  std::mutex m_mutex;
};

// The process's store, reached by the profile accessors; the application object registers it
// (nullptr unregisters). Without a store the accessors act as for absent keys.
void SetProfileStore(CVini* store);
CVini* GetProfileStore();

// CVini::GetString into buffer (velstrncpy, cut to size - 1 characters); true when found.
bool GetProfileString(const char* name, char* buffer, size_t size, const char* def = nullptr);
// CVini::GetInt with a default; true when found.
bool GetProfileInt(const char* name, int& out, int def);
// CVini::Set / CVini::SetInt; no comment counts as an empty one (the stored comment stays).
bool WriteProfileString(const char* name, const char* value, const char* comment = nullptr);
bool WriteProfileInt(const char* name, int value, const char* comment = nullptr);
