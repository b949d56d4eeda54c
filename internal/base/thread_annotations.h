// Lock facts written beside the fields they govern.
//
//   std::mutex mu_;
//   std::vector<Job> jobs_ VELMAR_GUARDED_BY(mu_);
//
// VELMAR_GUARDED_BY(mu): the field is read and written only while mu is held.
// VELMAR_PT_GUARDED_BY(mu): the same for what the pointer field points at.
// The macros expand to nothing: they are read by people (and reviewers) and
// checked by nothing today. Fields without one are either immutable after
// construction, atomic, or owned by one thread - say which in a comment.
#pragma once

#define VELMAR_GUARDED_BY(mu)
#define VELMAR_PT_GUARDED_BY(mu)
