// altidatabase.h
//
// CAltiDatabase and CAltiInstance are the two bases of the monitor set of one database. Each
// holds three texts of 9, 31 and 257 bytes, empty at construction and filled by SetInfo (at
// most 8, 30 and 256 characters); nothing in the agent sets or reads them yet.
#ifndef VELMAR_MONITOR_ALTIDATABASE_H_
#define VELMAR_MONITOR_ALTIDATABASE_H_

// The three texts of both bases.
class CAltiInfoTexts {
 public:
  void SetInfo(const char* first, const char* second, const char* third);
  const char* GetFirst() const { return m_szFirst; }
  const char* GetSecond() const { return m_szSecond; }
  const char* GetThird() const { return m_szThird; }

 private:
  char m_szFirst[9] = {};
  char m_szSecond[31] = {};
  char m_szThird[257] = {};
};

class CAltiDatabase : public CAltiInfoTexts {
 public:
  virtual ~CAltiDatabase() = default;
};

class CAltiInstance : public CAltiInfoTexts {
 public:
  virtual ~CAltiInstance() = default;
};

#endif  // VELMAR_MONITOR_ALTIDATABASE_H_
