// Stand-in for the check lifecycle while it is not part of the build: a
// record that can never start a check has no engine and no slot table to
// release. Built only when email_check.cc is absent (see CMakeLists.txt);
// email_check.cc replaces every definition here.
#include "orblib/email.h"

CM_email::~CM_email() { init(); }
void CM_email::release_ve() {}
void CM_email::freeBe() {}
