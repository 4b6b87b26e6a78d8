/*
 * Fuzz inputs may name hosts.  The targets never ask a name server: every
 * name is unknown, and literal addresses are read by the server's own code
 * before a lookup is tried.
 */

#include <netdb.h>

extern "C" int
getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
            struct addrinfo **res)
{
    (void) node;
    (void) service;
    (void) hints;
    *res = nullptr;
    return EAI_NONAME;
}
