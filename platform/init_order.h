// The order in which liborblib's global objects are made when it is loaded,
// in one table. GCC and clang run init_priority objects and constructor
// functions from the lowest number up, before any object without one; the
// numbers 0-100 belong to the C++ implementation. Each object of the list
// may use those above it in the list while it is made.
#pragma once

// dns/own_domain.cc: the lock of the own-domain cache, then its resolver.
#define ORBLIB_INIT_OWN_DOMAIN_LOCK 1001
#define ORBLIB_INIT_OWN_DOMAIN_RESOLVER 1002
// frame/globals.cc: the process's settings.
#define ORBLIB_INIT_SETTINGS 1003
// dns/dns_cache.cc: the exchanger cache.
#define ORBLIB_INIT_DNS_CACHE 1004
// frame/globals.cc: the library control.
#define ORBLIB_INIT_CONTROL 1005
// lang/str_table.cc: the chosen language's table, then the default one.
#define ORBLIB_INIT_STRING_TABLE 1006
#define ORBLIB_INIT_DEFAULT_STRING_TABLE 1007
// engine/worker_count.cc: made last and so destroyed first, it waits at exit
// for check workers still finishing with the objects above.
#define ORBLIB_INIT_WORKER_DRAIN 1008
// startup/attach.cc: the attach itself, once every object above exists.
#define ORBLIB_INIT_ATTACH 1100
