/* Entry of the Updater: a program without window or console output. */

#include "updater.h"

#include <windows.h>

#ifdef _WIN32
int WINAPI
wWinMain(HINSTANCE, HINSTANCE, PWSTR, int)
{
    return run_updater(GetCommandLineW());
}
#else
int
main()
{
    return run_updater(GetCommandLineW());
}
#endif
