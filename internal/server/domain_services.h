// The narrow services of each domain, filled from the container: a domain's
// handlers and tasks see only the fields its struct names, which refer to
// the container's (so they see what start-up wrote, and the container must
// outlive them). The route table binds each family's rows with these; Run
// hands them to the domains' background tasks. Any thread.
#pragma once

#include "server/core/server_deps.h"
#include "server/knowledge/knowledge_services.h"
#include "server/prtasks/pr_task_services.h"
#include "server/tasks/task_services.h"

namespace velmar::server {

knowledge::KnowledgeServices KnowledgeServicesOf(ServerDeps& deps);

tasks::AgentTaskEventServices AgentTaskEventServicesOf(ServerDeps& deps);
tasks::TaskServices TaskServicesOf(ServerDeps& deps);
prtasks::PRTaskServices PRTaskServicesOf(ServerDeps& deps);

}  // namespace velmar::server
