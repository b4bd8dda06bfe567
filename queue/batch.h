// A batch: lines of one job that a worker checks together, as one broker
// message. With grouping on, a batch holds the lines of one domain (at
// most the job's group size), so the worker checks them in one SMTP
// session as `ambrelle verify` would; without it, up to the group size of
// consecutive lines.
//
// The message carries only the job's id and the lines; the job's options
// are read from the database, so every batch of a job is checked alike.
#pragma once

#include <string>
#include <vector>

#include "service/job_store.h"

namespace ambrelle::queue {

struct Batch {
  std::string job;
  std::vector<service::PendingLine> lines;
};

std::string EncodeBatch(const Batch& batch);
// False when `text` is not a batch (a foreign message).
bool DecodeBatch(const std::string& text, Batch* batch);

// Splits `lines` (in input order) into batches of at most `size` lines:
// per domain in the order domains first appear when `grouping`, else in
// input order.
std::vector<Batch> MakeBatches(const std::string& job, const std::vector<service::PendingLine>& lines,
                               bool grouping, size_t size);

// The domain of a line for grouping: what follows its last '@' up to a
// separator, in lower case; empty when it has none.
std::string LineDomain(const std::string& line);

}  // namespace ambrelle::queue
