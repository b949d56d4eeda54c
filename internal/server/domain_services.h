// The narrow services of each domain, filled from the container: a domain's
// handlers and tasks see only the fields its struct names, which refer to
// the container's (so they see what start-up wrote, and the container must
// outlive them). The route table binds each family's rows with these; Run
// hands them to the domains' background tasks. Any thread.
#pragma once

#include "server/admin/admin_services.h"
#include "server/core/server_deps.h"
#include "server/knowledge/knowledge_services.h"
#include "server/org/org_services.h"
#include "server/prtasks/pr_task_services.h"
#include "server/tasks/task_services.h"
#include "server/turns/turn_services.h"
#include "server/workflows/workflow_services.h"

namespace velmar::server {

knowledge::KnowledgeServices KnowledgeServicesOf(ServerDeps& deps);
admin::AdminServices AdminServicesOf(ServerDeps& deps);
org::OrgServices OrgServicesOf(ServerDeps& deps);
turns::AgentRunServices AgentRunServicesOf(ServerDeps& deps);
turns::TurnServices TurnServicesOf(ServerDeps& deps);
workflows::WorkflowServices WorkflowServicesOf(ServerDeps& deps);
tasks::AgentTaskEventServices AgentTaskEventServicesOf(ServerDeps& deps);
tasks::TaskServices TaskServicesOf(ServerDeps& deps);
prtasks::PRTaskServices PRTaskServicesOf(ServerDeps& deps);

}  // namespace velmar::server
