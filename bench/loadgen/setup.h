// What every scenario starts with: visitors created through the widget's
// init call, and sockets opened, both spread over the workers and paced.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connector.h"
#include "http_client.h"
#include "io_pool.h"
#include "options.h"
#include "sites.h"
#include "ws_client.h"

namespace quendal::loadgen {

struct VisitorIdentity {
  std::size_t site = 0;  // index into the sites
  std::string token;     // empty when the init failed
};

// What every scenario against the chat server starts from: the sites file
// read and the server's address resolved. Nothing, after a note, when either
// fails.
struct ServerTarget {
  std::vector<Site> sites;
  Connector server;
};
std::optional<ServerTarget> OpenServerTarget(const Options& o);

// One set-up HTTP pool per worker, as wide as the worker's pacer.
std::vector<std::unique_ptr<HttpPool>> SetupPools(IoPool& pool, Connector& server);

// Inits `count` visitors, visitor i on site i % sites.size() and worked by
// worker i % pool.size(); a failed init is tried again twice. Blocks.
std::vector<VisitorIdentity> InitVisitors(IoPool& pool, std::vector<std::unique_ptr<HttpPool>>& http,
                                          const std::vector<Site>& sites, std::size_t count);

struct OpenResult {
  std::size_t opened = 0;
  std::size_t failed = 0;
  double seconds = 0;       // from the first attempt to the last result
  std::string first_error;  // of the first failure
};

// Opens every socket (null entries count as failed) on its own worker's
// thread.
// Blocks until all have a result.
OpenResult OpenAll(IoPool& pool, const std::vector<std::shared_ptr<WsConn>>& conns);

// Closes every open socket and waits (at most `wait_seconds`) until they are gone.
void CloseAll(IoPool& pool, const std::vector<std::shared_ptr<WsConn>>& conns, double wait_seconds);

}  // namespace quendal::loadgen
