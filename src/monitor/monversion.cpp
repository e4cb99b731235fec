// monversion.cpp
//
// The database version of a collection pass in DB mode: the same statement as the start-up
// version check. Kept apart from monmgr.cpp, whose application header cannot be combined with
// the check's header.
#include "dbversion.h"
#include "monmgr.h"

void CAltiDBM::ReadDbVersion(CABMgr& db, char* text, int size) {
  ReadProductVersion(db, text, size);
}
