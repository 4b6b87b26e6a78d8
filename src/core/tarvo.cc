#include "trv_config.h"
#include "trv_core.h"

int
main(int argc, char *const *argv)
{
    (void) argc;
    (void) argv;
    return 0;
}
