// The modes of quendal-loadgen. Each gives the process's exit status:
// 0 when everything ran without loss, 1 when anything was lost or failed.
#pragma once

#include "options.h"

namespace quendal::loadgen {

int RunIdle(const Options& options);
int RunMessage(const Options& options);
int RunFanout(const Options& options);       // against the chat server
int RunRelayFanout(const Options& options);  // against a bare relay
int RunCrash(const Options& options);        // the database and the server killed under load

}  // namespace quendal::loadgen
