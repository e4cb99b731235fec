// main.cpp
//
// velmar-agent: creates the application object, hands it the command line and deletes it.
#include "mainapp.h"

int main(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return 1;
  // Before anything reads a secret: a core file must never hold one.
  CMainApp::LimitCoreFile();
  g_pszArgv0 = argv[0];
  CMainApp::GetInstance()->Main(argc, argv);
  CMainApp::DestroyInstance();
  return 0;
}
