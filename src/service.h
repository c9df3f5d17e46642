// How the run reaches the pass service: batches made ready, then started,
// each ending with its result. The program's way is the velrin client; a
// test can put its own in its place and hand out results in the order it
// chooses, as ninja's builder runs commands through a CommandRunner.
#pragma once

#include <chrono>
#include <vector>

#include "run_settings.h"
#include "velrin/passes.h"
#include "velrin/records.h"

namespace tarnwell {

class Service {
 public:
  virtual ~Service() = default;

  // Encodes, hashes and signs `batch` with the credentials of `settings`. A
  // batch that cannot be made ready carries the error that stops it.
  virtual velrin::PreparedBatch Prepare(velrin::BatchUpdatePayload batch,
                                        const RunSettings& settings) = 0;
  // Starts `batches`; `done` is called once for each, on any thread, as it
  // ends, with its index in `batches`.
  virtual void Start(std::vector<velrin::PreparedBatch> batches, velrin::BatchDone done) = 0;
  // When anything was last heard from the service: whether batches in
  // flight are moving.
  virtual std::chrono::steady_clock::time_point LastHeard() = 0;
};

// The service itself, through the process's client.
Service& PassService();

}  // namespace tarnwell
