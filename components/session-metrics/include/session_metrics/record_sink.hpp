// RecordSink: where producers hand over metrics records without ever waiting for input or output.
#pragma once

#include <memory>

#include "session_metrics/metric_record.hpp"

namespace node {

// A sink belongs to one producer; the producer may call record() from any of its threads, also while
// it holds its own locks, because record() only queues or discards.
class RecordSink {
 public:
  virtual ~RecordSink() = default;
  // record() takes the record and returns without waiting for input or output.
  virtual void record(MetricRecord record) = 0;
};

// NullSink discards every record; producers get one when no report is open.
class NullSink final : public RecordSink {
 public:
  void record(MetricRecord) override {}
};

}  // namespace node
