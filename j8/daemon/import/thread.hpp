// The imported conversation record is the agent kit's; the import uses its
// names as its own.
#pragma once

#include "remote/shared/j8-agentkit/src/records/imported_thread.hpp"

namespace j8::daemon::imports {

using agentkit::file_mtime_ms;
using agentkit::file_source_ref;
using agentkit::ImportedThread;
using agentkit::imported_thread_id;
using agentkit::is_uuid_text;
using agentkit::new_imported_thread;
using agentkit::offer_title;
using agentkit::origin_name;
using agentkit::ResumeHandle;
using agentkit::ResumeKind;
using agentkit::sort_time;
using agentkit::SourceKind;
using agentkit::SourceRef;
using agentkit::thread_from_json;
using agentkit::thread_from_value;
using agentkit::thread_json;
using agentkit::thread_source_key;
using agentkit::thread_to_value;
using agentkit::ThreadOrigin;
using agentkit::ThreadSource;
using records::TitleSource;

}  // namespace j8::daemon::imports
