/*
 * Converts a job record to and from JSON text through the header's member table.
 */
#include "base/device_records/job_record.hpp"

namespace j8::device_records {

JobRecord read_job_record(std::string_view text) { return json::from_json<JobRecord>(text); }

std::string job_record_json(const JobRecord& r) { return json::to_json_pretty(r); }

}  // namespace j8::device_records
