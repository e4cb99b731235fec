// main.cpp
//
// velmar-agent: creates the application object, hands it the command line and deletes it.
#include "mainapp.h"

int main(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return 1;
  g_pszArgv0 = argv[0];
  CMainApp::GetInstance()->Main(argc, argv);
  CMainApp::DestroyInstance();
  return 0;
}
