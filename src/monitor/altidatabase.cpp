// altidatabase.cpp
#include "altidatabase.h"

#include "velstrncpy.h"

// A null argument stores an empty text, and each copy is bounded by the size of its buffer.
void CAltiInfoTexts::SetInfo(const char* first, const char* second, const char* third) {
  velstrncpy(m_szFirst, first != nullptr ? first : "", sizeof(m_szFirst));
  velstrncpy(m_szSecond, second != nullptr ? second : "", sizeof(m_szSecond));
  velstrncpy(m_szThird, third != nullptr ? third : "", sizeof(m_szThird));
}
