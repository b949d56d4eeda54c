/*
 * Defines the PostgreSQL schema as one ordered list of SQL statements and exposes it read-only
 * through Migrations. Later entries build on earlier ones: 2 creates issues, 16 adds department_id
 * to it, and 17 indexes that column, so the order cannot change. Tables and indexes use IF NOT
 * EXISTS and the function uses OR REPLACE, but the ADD COLUMN statements have no such guard and
 * fail on a column that already exists. Partial unique indexes limit only some rows: 90 allows one
 * lock per workspace and key while released_at is 0, and any number of released ones.
 */
#include "store/schema.h"

#include <array>

namespace velmar::store {

namespace {

// The statements, in the order they run. The 0-based position is the number
// a migration error reports. Append only.
constexpr std::array<std::string_view, 110> kMigrations = {
    // 0
    "CREATE TABLE IF NOT EXISTS event_log ("
    " id TEXT PRIMARY KEY,"
    " tenant_id TEXT NOT NULL,"
    " type TEXT NOT NULL,"
    " payload TEXT NOT NULL,"
    " created_at BIGINT NOT NULL)",
    // 1
    "CREATE INDEX IF NOT EXISTS event_log_tenant_time ON event_log (tenant_id, created_at DESC)",
    // 2
    "CREATE TABLE IF NOT EXISTS issues ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " description TEXT NOT NULL DEFAULT '',"
    " status TEXT NOT NULL DEFAULT 'open',"
    " priority TEXT NOT NULL DEFAULT 'normal',"
    " assignee_id TEXT NOT NULL DEFAULT '',"
    " created_at BIGINT NOT NULL,"
    " updated_at BIGINT NOT NULL)",
    // 3
    "CREATE INDEX IF NOT EXISTS issues_workspace_status ON issues (workspace_id, status, created_at DESC)",
    // 4
    "CREATE TABLE IF NOT EXISTS turns ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " agent_id TEXT NOT NULL,"
    " input TEXT NOT NULL DEFAULT '',"
    " output TEXT NOT NULL DEFAULT '',"
    " tool_calls TEXT NOT NULL DEFAULT '[]',"
    " stop_reason TEXT NOT NULL DEFAULT '',"
    " input_tokens BIGINT NOT NULL DEFAULT 0,"
    " output_tokens BIGINT NOT NULL DEFAULT 0,"
    " created_at BIGINT NOT NULL)",
    // 5
    "CREATE INDEX IF NOT EXISTS turns_agent_time ON turns (workspace_id, agent_id, created_at DESC)",
    // 6
    "ALTER TABLE turns ADD COLUMN context_breakdown TEXT NOT NULL DEFAULT '{}'",
    // 7
    "CREATE TABLE IF NOT EXISTS agent_working_states ("
    " workspace_id TEXT NOT NULL,"
    " agent_id TEXT NOT NULL,"
    " current_goal TEXT NOT NULL DEFAULT '',"
    " current_work TEXT NOT NULL DEFAULT '',"
    " recent_decisions TEXT NOT NULL DEFAULT '',"
    " open_questions TEXT NOT NULL DEFAULT '',"
    " next_actions TEXT NOT NULL DEFAULT '',"
    " source TEXT NOT NULL DEFAULT '',"
    " updated_at BIGINT NOT NULL,"
    " PRIMARY KEY (workspace_id, agent_id))",
    // 8
    "CREATE TABLE IF NOT EXISTS routines ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " agent_id TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " prompt TEXT NOT NULL DEFAULT '',"
    " cron_expr TEXT NOT NULL,"
    " enabled INTEGER NOT NULL DEFAULT 1,"
    " last_run_at BIGINT,"
    " next_run_at BIGINT NOT NULL,"
    " created_at BIGINT NOT NULL,"
    " updated_at BIGINT NOT NULL)",
    // 9
    "CREATE INDEX IF NOT EXISTS routines_workspace_next ON routines (workspace_id, enabled, next_run_at)",
    // 10
    "CREATE TABLE IF NOT EXISTS goals ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " description TEXT NOT NULL DEFAULT '',"
    " status TEXT NOT NULL DEFAULT 'active',"
    " target_date BIGINT,"
    " owner_agent_id TEXT NOT NULL DEFAULT '',"
    " created_at BIGINT NOT NULL,"
    " updated_at BIGINT NOT NULL)",
    // 11
    "CREATE INDEX IF NOT EXISTS goals_workspace_status ON goals (workspace_id, status, created_at DESC)",
    // 12
    "CREATE TABLE IF NOT EXISTS goal_issues ("
    " goal_id TEXT NOT NULL,"
    " issue_id TEXT NOT NULL,"
    " linked_at BIGINT NOT NULL,"
    " PRIMARY KEY (goal_id, issue_id))",
    // 13
    "CREATE INDEX IF NOT EXISTS goal_issues_issue ON goal_issues (issue_id)",
    // 14
    "CREATE TABLE IF NOT EXISTS lessons ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " agent_id TEXT NOT NULL DEFAULT '',"
    " lesson TEXT NOT NULL,"
    " category TEXT NOT NULL DEFAULT '',"
    " source TEXT NOT NULL DEFAULT '',"
    " active INTEGER NOT NULL DEFAULT 1,"
    " created_at BIGINT NOT NULL,"
    " updated_at BIGINT NOT NULL)",
    // 15
    "CREATE INDEX IF NOT EXISTS lessons_workspace_agent ON lessons (workspace_id, agent_id, active)",
    // 16
    "ALTER TABLE issues ADD COLUMN department_id TEXT NOT NULL DEFAULT ''",
    // 17
    "CREATE INDEX IF NOT EXISTS issues_workspace_dept ON issues (workspace_id, department_id, status, created_at DESC)",
    // 18
    "ALTER TABLE event_log ADD COLUMN actor_id TEXT NOT NULL DEFAULT ''",
    // 19
    "CREATE INDEX IF NOT EXISTS event_log_actor_time ON event_log (actor_id, created_at DESC)",
    // 20
    "CREATE TABLE IF NOT EXISTS workflows ("
    " id TEXT PRIMARY KEY,"
    " tenant_id TEXT NOT NULL,"
    " goal_id TEXT NOT NULL DEFAULT '',"
    " template_id TEXT NOT NULL DEFAULT '',"
    " title TEXT NOT NULL,"
    " yaml_spec TEXT NOT NULL,"
    " status TEXT NOT NULL DEFAULT 'pending_approval',"
    " approved_by TEXT NOT NULL DEFAULT '',"
    " rejection_reason TEXT NOT NULL DEFAULT '',"
    " created_at BIGINT NOT NULL,"
    " approved_at BIGINT NOT NULL DEFAULT 0)",
    // 21
    "CREATE INDEX IF NOT EXISTS workflows_tenant_status ON workflows (tenant_id, status, created_at DESC)",
    // 22
    "ALTER TABLE issues ADD COLUMN workflow_id TEXT NOT NULL DEFAULT ''",
    // 23
    "ALTER TABLE issues ADD COLUMN step_id TEXT NOT NULL DEFAULT ''",
    // 24
    "ALTER TABLE issues ADD COLUMN depends_on TEXT NOT NULL DEFAULT '[]'",
    // 25
    "ALTER TABLE issues ADD COLUMN ready_at BIGINT",
    // 26
    "CREATE INDEX IF NOT EXISTS issues_workflow ON issues (workflow_id, step_id)",
    // 27
    "ALTER TABLE issues ADD COLUMN parent_issue_id TEXT NOT NULL DEFAULT ''",
    // 28
    "CREATE INDEX IF NOT EXISTS issues_parent ON issues (parent_issue_id)",
    // 29
    "CREATE TABLE IF NOT EXISTS event_consumers ("
    " tenant_id TEXT NOT NULL,"
    " consumer TEXT NOT NULL,"
    " last_event_id TEXT NOT NULL,"
    " last_event_created BIGINT NOT NULL,"
    " updated_at BIGINT NOT NULL,"
    " PRIMARY KEY (tenant_id, consumer))",
    // 30
    "CREATE TABLE IF NOT EXISTS issue_escalations ("
    " tenant_id TEXT NOT NULL,"
    " issue_id TEXT NOT NULL,"
    " signal TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " created_at BIGINT NOT NULL,"
    " PRIMARY KEY (tenant_id, issue_id, signal, reason))",
    // 31
    "CREATE TABLE IF NOT EXISTS brain_pages ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " slug TEXT NOT NULL,"
    " type TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " tags TEXT NOT NULL DEFAULT '[]',"
    " body TEXT NOT NULL DEFAULT '',"
    " timeline TEXT NOT NULL DEFAULT '',"
    " source TEXT NOT NULL DEFAULT '',"
    " owner_agent_id TEXT NOT NULL DEFAULT '',"
    " confidence REAL NOT NULL DEFAULT 1.0,"
    " created_at BIGINT NOT NULL,"
    " updated_at BIGINT NOT NULL,"
    " UNIQUE (workspace_id, slug))",
    // 32
    "CREATE INDEX IF NOT EXISTS brain_pages_workspace_type ON brain_pages (workspace_id, type, updated_at DESC)",
    // 33
    "CREATE INDEX IF NOT EXISTS brain_pages_workspace_owner ON brain_pages (workspace_id, owner_agent_id, updated_at DESC)",
    // 34
    "ALTER TABLE brain_pages ADD COLUMN deleted_at BIGINT NOT NULL DEFAULT 0",
    // 35
    "CREATE INDEX IF NOT EXISTS brain_pages_workspace_deleted ON brain_pages (workspace_id, deleted_at, updated_at DESC)",
    // 36
    "ALTER TABLE brain_pages ADD COLUMN archived_at BIGINT NOT NULL DEFAULT 0",
    // 37
    "CREATE INDEX IF NOT EXISTS brain_pages_workspace_archived ON brain_pages (workspace_id, archived_at, updated_at DESC)",
    // 38
    "CREATE TABLE IF NOT EXISTS agent_runs ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " agent_id TEXT NOT NULL,"
    " source TEXT NOT NULL DEFAULT 'user',"
    " status TEXT NOT NULL,"
    " provider TEXT NOT NULL DEFAULT '',"
    " model TEXT NOT NULL DEFAULT '',"
    " input TEXT NOT NULL DEFAULT '',"
    " session_id TEXT NOT NULL DEFAULT '',"
    " process_id BIGINT,"
    " cancel_requested INTEGER NOT NULL DEFAULT 0,"
    " error TEXT NOT NULL DEFAULT '',"
    " started_at BIGINT NOT NULL,"
    " heartbeat_at BIGINT NOT NULL,"
    " completed_at BIGINT)",
    // 39
    "CREATE INDEX IF NOT EXISTS agent_runs_agent_started ON agent_runs (workspace_id, agent_id, started_at DESC)",
    // 40
    "CREATE INDEX IF NOT EXISTS agent_runs_workspace_status ON agent_runs (workspace_id, status, started_at DESC)",
    // 41
    "ALTER TABLE agent_runs ADD COLUMN input_tokens BIGINT NOT NULL DEFAULT 0",
    // 42
    "ALTER TABLE agent_runs ADD COLUMN output_tokens BIGINT NOT NULL DEFAULT 0",
    // 43
    "ALTER TABLE agent_runs ADD COLUMN output TEXT NOT NULL DEFAULT ''",
    // 44
    "ALTER TABLE agent_runs ADD COLUMN error_kind TEXT NOT NULL DEFAULT ''",
    // 45
    "ALTER TABLE agent_runs ADD COLUMN context_breakdown TEXT NOT NULL DEFAULT '{}'",
    // 46
    "CREATE TABLE IF NOT EXISTS chat_events ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " agent_id TEXT NOT NULL,"
    " type TEXT NOT NULL,"
    " source TEXT NOT NULL DEFAULT 'system',"
    " payload TEXT NOT NULL DEFAULT '{}',"
    " created_at BIGINT NOT NULL)",
    // 47
    "CREATE INDEX IF NOT EXISTS chat_events_agent_time ON chat_events (workspace_id, agent_id, created_at DESC, id DESC)",
    // 48
    "CREATE TABLE IF NOT EXISTS egress_audit_log ("
    " id TEXT PRIMARY KEY,"
    " tenant_id TEXT NOT NULL,"
    " workspace_id TEXT NOT NULL DEFAULT '',"
    " agent_id TEXT NOT NULL DEFAULT '',"
    " source TEXT NOT NULL DEFAULT '',"
    " provider TEXT NOT NULL DEFAULT '',"
    " model TEXT NOT NULL DEFAULT '',"
    " endpoint_class TEXT NOT NULL DEFAULT '',"
    " decision TEXT NOT NULL,"
    " policy_mode TEXT NOT NULL DEFAULT '',"
    " request_hash TEXT NOT NULL DEFAULT '',"
    " finding_summary TEXT NOT NULL DEFAULT '[]',"
    " created_at BIGINT NOT NULL)",
    // 49
    "CREATE INDEX IF NOT EXISTS egress_audit_workspace_time ON egress_audit_log (workspace_id, created_at DESC, id DESC)",
    // 50
    "CREATE INDEX IF NOT EXISTS egress_audit_tenant_time ON egress_audit_log (tenant_id, created_at DESC, id DESC)",
    // 51
    "CREATE TABLE IF NOT EXISTS executive_meetings ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " chair_agent_id TEXT NOT NULL,"
    " topic TEXT NOT NULL,"
    " context TEXT NOT NULL DEFAULT '',"
    " status TEXT NOT NULL,"
    " participant_ids TEXT NOT NULL DEFAULT '[]',"
    " rounds INTEGER NOT NULL DEFAULT 1,"
    " created_at BIGINT NOT NULL,"
    " updated_at BIGINT NOT NULL,"
    " completed_at BIGINT NOT NULL DEFAULT 0)",
    // 52
    "CREATE INDEX IF NOT EXISTS executive_meetings_workspace_status ON executive_meetings (workspace_id, status, created_at DESC)",
    // 53
    "CREATE TABLE IF NOT EXISTS executive_meeting_reports ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " meeting_id TEXT NOT NULL,"
    " participant_agent_id TEXT NOT NULL,"
    " message TEXT NOT NULL DEFAULT '',"
    " created_at BIGINT NOT NULL,"
    " UNIQUE (meeting_id, participant_agent_id))",
    // 54
    "CREATE INDEX IF NOT EXISTS executive_meeting_reports_meeting ON executive_meeting_reports (meeting_id, created_at ASC)",
    // 55
    "ALTER TABLE executive_meetings ADD COLUMN final_summary TEXT NOT NULL DEFAULT ''",
    // 56
    "ALTER TABLE executive_meetings ADD COLUMN final_decision TEXT NOT NULL DEFAULT ''",
    // 57
    "ALTER TABLE executive_meetings ADD COLUMN next_actions TEXT NOT NULL DEFAULT ''",
    // 58
    "CREATE TABLE IF NOT EXISTS agent_turn_queue ("
    " id TEXT PRIMARY KEY,"
    " tenant_id TEXT NOT NULL DEFAULT '',"
    " agent_id TEXT NOT NULL,"
    " client_id TEXT NOT NULL DEFAULT '',"
    " source TEXT NOT NULL DEFAULT 'user_chat',"
    " source_id TEXT NOT NULL DEFAULT '',"
    " submitted_by TEXT NOT NULL DEFAULT '',"
    " input TEXT NOT NULL,"
    " metadata TEXT NOT NULL DEFAULT '{}',"
    " priority BIGINT NOT NULL DEFAULT 0,"
    " status TEXT NOT NULL,"
    " run_id TEXT NOT NULL DEFAULT '',"
    " error TEXT NOT NULL DEFAULT '',"
    " created_at BIGINT NOT NULL,"
    " started_at BIGINT NOT NULL DEFAULT 0,"
    " finished_at BIGINT NOT NULL DEFAULT 0,"
    " cancelled_at BIGINT NOT NULL DEFAULT 0,"
    " last_heartbeat_at BIGINT NOT NULL DEFAULT 0)",
    // 59
    "CREATE UNIQUE INDEX IF NOT EXISTS agent_turn_queue_agent_client ON agent_turn_queue (agent_id, client_id) WHERE client_id <> ''",
    // 60
    "CREATE INDEX IF NOT EXISTS agent_turn_queue_agent_status ON agent_turn_queue (agent_id, status, priority DESC, created_at ASC)",
    // 61
    "CREATE INDEX IF NOT EXISTS agent_turn_queue_tenant_status ON agent_turn_queue (tenant_id, status, created_at ASC)",
    // 62
    "CREATE TABLE IF NOT EXISTS worker_pr_tasks ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " issue_id TEXT NOT NULL DEFAULT '',"
    " title TEXT NOT NULL,"
    " summary TEXT NOT NULL DEFAULT '',"
    " agent_id TEXT NOT NULL DEFAULT '',"
    " agent_name TEXT NOT NULL DEFAULT '',"
    " branch TEXT NOT NULL DEFAULT '',"
    " worktree_path TEXT NOT NULL DEFAULT '',"
    " base_branch TEXT NOT NULL DEFAULT 'main',"
    " status TEXT NOT NULL,"
    " pr_number BIGINT NOT NULL DEFAULT 0,"
    " pr_url TEXT NOT NULL DEFAULT '',"
    " merge_commit TEXT NOT NULL DEFAULT '',"
    " allowed_paths_json TEXT NOT NULL DEFAULT '[]',"
    " forbidden_paths_json TEXT NOT NULL DEFAULT '[]',"
    " changed_files_json TEXT NOT NULL DEFAULT '[]',"
    " last_check_status TEXT NOT NULL DEFAULT '',"
    " last_check_output TEXT NOT NULL DEFAULT '',"
    " error_kind TEXT NOT NULL DEFAULT '',"
    " error TEXT NOT NULL DEFAULT '',"
    " created_at BIGINT NOT NULL,"
    " updated_at BIGINT NOT NULL,"
    " assigned_at BIGINT NOT NULL DEFAULT 0,"
    " started_at BIGINT NOT NULL DEFAULT 0,"
    " checks_recorded_at BIGINT NOT NULL DEFAULT 0,"
    " pushed_at BIGINT NOT NULL DEFAULT 0,"
    " pr_opened_at BIGINT NOT NULL DEFAULT 0,"
    " review_requested_at BIGINT NOT NULL DEFAULT 0,"
    " merged_at BIGINT NOT NULL DEFAULT 0,"
    " closed_at BIGINT NOT NULL DEFAULT 0,"
    " cleaned_at BIGINT NOT NULL DEFAULT 0)",
    // 63
    "ALTER TABLE worker_pr_tasks ADD COLUMN cli_session_id TEXT NOT NULL DEFAULT ''",
    // 64
    "ALTER TABLE worker_pr_tasks ADD COLUMN cli_provider TEXT NOT NULL DEFAULT ''",
    // 65
    "ALTER TABLE worker_pr_tasks ADD COLUMN first_started_at BIGINT NOT NULL DEFAULT 0",
    // 66
    "ALTER TABLE worker_pr_tasks ADD COLUMN last_resumed_at BIGINT NOT NULL DEFAULT 0",
    // 67
    "ALTER TABLE worker_pr_tasks ADD COLUMN fresh_fallback_count BIGINT NOT NULL DEFAULT 0",
    // 68
    "ALTER TABLE worker_pr_tasks ADD COLUMN revision_count BIGINT NOT NULL DEFAULT 0",
    // 69
    "ALTER TABLE worker_pr_tasks ADD COLUMN auto_retry_count BIGINT NOT NULL DEFAULT 0",
    // 70
    "ALTER TABLE worker_pr_tasks ADD COLUMN completion_summary TEXT NOT NULL DEFAULT ''",
    // 71
    "ALTER TABLE worker_pr_tasks ADD COLUMN completed_at BIGINT NOT NULL DEFAULT 0",
    // 72
    "ALTER TABLE worker_pr_tasks ADD COLUMN agent_chat_id TEXT NOT NULL DEFAULT ''",
    // 73
    "ALTER TABLE worker_pr_tasks ADD COLUMN parent_task_id TEXT NOT NULL DEFAULT ''",
    // 74
    "ALTER TABLE worker_pr_tasks ADD COLUMN task_handoff_payload TEXT NOT NULL DEFAULT ''",
    // 75
    "CREATE INDEX IF NOT EXISTS worker_pr_tasks_workspace_status ON worker_pr_tasks (workspace_id, status, updated_at DESC)",
    // 76
    "CREATE INDEX IF NOT EXISTS worker_pr_tasks_workspace_agent ON worker_pr_tasks (workspace_id, agent_id, updated_at DESC)",
    // 77
    "CREATE UNIQUE INDEX IF NOT EXISTS worker_pr_tasks_workspace_branch ON worker_pr_tasks (workspace_id, branch) WHERE branch <> ''",
    // 78
    "ALTER TABLE worker_pr_tasks ADD COLUMN write_scope_json TEXT NOT NULL DEFAULT '[]'",
    // 79
    "ALTER TABLE worker_pr_tasks ADD COLUMN read_scope_json TEXT NOT NULL DEFAULT '[]'",
    // 80
    "ALTER TABLE worker_pr_tasks ADD COLUMN lock_keys_json TEXT NOT NULL DEFAULT '[]'",
    // 81
    "ALTER TABLE worker_pr_tasks ADD COLUMN risk_level TEXT NOT NULL DEFAULT ''",
    // 82
    "ALTER TABLE worker_pr_tasks ADD COLUMN scheduler_decision TEXT NOT NULL DEFAULT ''",
    // 83
    "ALTER TABLE worker_pr_tasks ADD COLUMN blocked_by_task_id TEXT NOT NULL DEFAULT ''",
    // 84
    "ALTER TABLE worker_pr_tasks ADD COLUMN blocked_reason TEXT NOT NULL DEFAULT ''",
    // 85
    "ALTER TABLE worker_pr_tasks ADD COLUMN scheduled_at BIGINT NOT NULL DEFAULT 0",
    // 86
    "ALTER TABLE worker_pr_tasks ADD COLUMN lock_acquired_at BIGINT NOT NULL DEFAULT 0",
    // 87
    "ALTER TABLE worker_pr_tasks ADD COLUMN lock_released_at BIGINT NOT NULL DEFAULT 0",
    // 88
    "ALTER TABLE worker_pr_tasks ADD COLUMN next_scheduler_check_at BIGINT NOT NULL DEFAULT 0",
    // 89
    "CREATE TABLE IF NOT EXISTS agent_task_locks ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " task_id TEXT NOT NULL,"
    " lock_key TEXT NOT NULL,"
    " lock_type TEXT NOT NULL,"
    " acquired_at BIGINT NOT NULL,"
    " released_at BIGINT NOT NULL DEFAULT 0,"
    " release_reason TEXT NOT NULL DEFAULT '',"
    " owner_run_id TEXT NOT NULL DEFAULT '',"
    " owner_cli_session_id TEXT NOT NULL DEFAULT '',"
    " acquired_by_actor TEXT NOT NULL DEFAULT '',"
    " released_by_actor TEXT NOT NULL DEFAULT '',"
    " last_heartbeat_at BIGINT NOT NULL DEFAULT 0,"
    " reconcile_state TEXT NOT NULL DEFAULT '',"
    " reconciled_by TEXT NOT NULL DEFAULT '',"
    " reconciled_at BIGINT NOT NULL DEFAULT 0)",
    // 90
    "CREATE UNIQUE INDEX IF NOT EXISTS agent_task_locks_active_key ON agent_task_locks (workspace_id, lock_key) WHERE released_at = 0",
    // 91
    "CREATE INDEX IF NOT EXISTS agent_task_locks_workspace_task ON agent_task_locks (workspace_id, task_id, acquired_at DESC)",
    // 92
    "CREATE INDEX IF NOT EXISTS agent_task_locks_workspace_active ON agent_task_locks (workspace_id, released_at, acquired_at DESC)",
    // 93
    "CREATE TABLE IF NOT EXISTS agent_tasks ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " type TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " goal TEXT NOT NULL,"
    " reason TEXT NOT NULL,"
    " mode TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " scheduler_decision TEXT NOT NULL DEFAULT '',"
    " version BIGINT NOT NULL DEFAULT 1,"
    " idempotency_key TEXT NOT NULL DEFAULT '',"
    " dedupe_key TEXT NOT NULL DEFAULT '',"
    " priority TEXT NOT NULL DEFAULT 'normal',"
    " timeout_seconds BIGINT NOT NULL DEFAULT 0,"
    " created_by_agent_id TEXT NOT NULL DEFAULT '',"
    " runner_agent_id TEXT NOT NULL DEFAULT '',"
    " parent_task_id TEXT NOT NULL DEFAULT '',"
    " linked_pr_task_id TEXT NOT NULL DEFAULT '',"
    " lock_keys_json TEXT NOT NULL DEFAULT '[]',"
    " resource_keys_json TEXT NOT NULL DEFAULT '[]',"
    " read_scope_json TEXT NOT NULL DEFAULT '[]',"
    " write_scope_json TEXT NOT NULL DEFAULT '[]',"
    " allowed_tools_json TEXT NOT NULL DEFAULT '[]',"
    " forbidden_tools_json TEXT NOT NULL DEFAULT '[]',"
    " input_payload_json TEXT NOT NULL DEFAULT '{}',"
    " result_payload_json TEXT NOT NULL DEFAULT '{}',"
    " blocked_by_task_id TEXT NOT NULL DEFAULT '',"
    " blocked_reason TEXT NOT NULL DEFAULT '',"
    " last_run_id TEXT NOT NULL DEFAULT '',"
    " error_kind TEXT NOT NULL DEFAULT '',"
    " error TEXT NOT NULL DEFAULT '',"
    " created_at BIGINT NOT NULL,"
    " updated_at BIGINT NOT NULL,"
    " started_at BIGINT NOT NULL DEFAULT 0,"
    " completed_at BIGINT NOT NULL DEFAULT 0,"
    " cancelled_at BIGINT NOT NULL DEFAULT 0,"
    " cleaned_at BIGINT NOT NULL DEFAULT 0)",
    // 94
    "CREATE INDEX IF NOT EXISTS agent_tasks_workspace_status ON agent_tasks (workspace_id, status, updated_at DESC)",
    // 95
    "CREATE INDEX IF NOT EXISTS agent_tasks_workspace_runner ON agent_tasks (workspace_id, runner_agent_id, updated_at DESC)",
    // 96
    "CREATE INDEX IF NOT EXISTS agent_tasks_workspace_type ON agent_tasks (workspace_id, type, updated_at DESC)",
    // 97
    "CREATE INDEX IF NOT EXISTS agent_tasks_workspace_linked_pr_task ON agent_tasks (workspace_id, linked_pr_task_id, updated_at DESC) WHERE linked_pr_task_id <> ''",
    // 98
    "CREATE INDEX IF NOT EXISTS agent_tasks_workspace_scheduler ON agent_tasks (workspace_id, scheduler_decision, updated_at DESC)",
    // 99
    "CREATE UNIQUE INDEX IF NOT EXISTS agent_tasks_workspace_idempotency ON agent_tasks (workspace_id, idempotency_key) WHERE idempotency_key <> ''",
    // 100
    "CREATE INDEX IF NOT EXISTS agent_tasks_workspace_dedupe ON agent_tasks (workspace_id, type, dedupe_key, updated_at DESC) WHERE dedupe_key <> ''",
    // 101
    "CREATE TABLE IF NOT EXISTS agent_task_runs ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " task_id TEXT NOT NULL,"
    " attempt BIGINT NOT NULL,"
    " runner_agent_id TEXT NOT NULL DEFAULT '',"
    " provider TEXT NOT NULL DEFAULT '',"
    " cli_session_id TEXT NOT NULL DEFAULT '',"
    " agent_run_id TEXT NOT NULL DEFAULT '',"
    " status TEXT NOT NULL,"
    " trigger TEXT NOT NULL DEFAULT '',"
    " heartbeat_at BIGINT NOT NULL DEFAULT 0,"
    " input_payload_json TEXT NOT NULL DEFAULT '{}',"
    " result_payload_json TEXT NOT NULL DEFAULT '{}',"
    " usage_json TEXT NOT NULL DEFAULT '{}',"
    " error_kind TEXT NOT NULL DEFAULT '',"
    " error TEXT NOT NULL DEFAULT '',"
    " started_at BIGINT NOT NULL DEFAULT 0,"
    " completed_at BIGINT NOT NULL DEFAULT 0,"
    " created_at BIGINT NOT NULL,"
    " updated_at BIGINT NOT NULL)",
    // 102
    "CREATE UNIQUE INDEX IF NOT EXISTS agent_task_runs_task_attempt ON agent_task_runs (workspace_id, task_id, attempt)",
    // 103
    "CREATE INDEX IF NOT EXISTS agent_task_runs_task ON agent_task_runs (workspace_id, task_id, created_at DESC)",
    // 104
    "CREATE INDEX IF NOT EXISTS agent_task_runs_status ON agent_task_runs (workspace_id, status, updated_at DESC)",
    // 105
    "CREATE TABLE IF NOT EXISTS scout_automation_policies ("
    " workspace_id TEXT PRIMARY KEY,"
    " policy_json TEXT NOT NULL,"
    " updated_at BIGINT NOT NULL,"
    " updated_by TEXT NOT NULL DEFAULT '')",
    // 106
    "CREATE TABLE IF NOT EXISTS scout_automation_decisions ("
    " id TEXT PRIMARY KEY,"
    " workspace_id TEXT NOT NULL,"
    " task_id TEXT NOT NULL DEFAULT '',"
    " topic TEXT NOT NULL DEFAULT '',"
    " provider TEXT NOT NULL DEFAULT '',"
    " runner_agent_id TEXT NOT NULL DEFAULT '',"
    " decision TEXT NOT NULL,"
    " reasons_json TEXT NOT NULL DEFAULT '[]',"
    " guards_json TEXT NOT NULL DEFAULT '[]',"
    " metrics_json TEXT NOT NULL DEFAULT '{}',"
    " policy_json TEXT NOT NULL DEFAULT '{}',"
    " source TEXT NOT NULL DEFAULT '',"
    " checked_at BIGINT NOT NULL,"
    " created_at BIGINT NOT NULL)",
    // 107
    "CREATE INDEX IF NOT EXISTS scout_automation_decisions_workspace_created ON scout_automation_decisions (workspace_id, created_at DESC)",
    // 108
    "CREATE INDEX IF NOT EXISTS scout_automation_decisions_workspace_task ON scout_automation_decisions (workspace_id, task_id, created_at DESC)",
    // 109: takes the lock that orders a tenant's event-log appends (the one
    // EventLog::Append takes), then reads the tenant's latest stamp. Being a
    // volatile function, its read sees every append committed before the
    // lock was granted, which a statement's own snapshot would not: one
    // statement can lock, stamp and insert a whole batch.
    "CREATE OR REPLACE FUNCTION event_log_lock_floor(tenant TEXT) RETURNS BIGINT LANGUAGE plpgsql VOLATILE AS $$ "
    "BEGIN "
    "PERFORM pg_advisory_xact_lock(1702259815, hashtext(tenant)); "
    "RETURN (SELECT COALESCE(MAX(created_at), 0) FROM event_log WHERE tenant_id = tenant); "
    "END $$",
};

}  // namespace

// Returns a view of the constant array without copying; it stays valid for the whole run of the
// program, as do the string literals behind it. The index in the span is the statement's number,
// so callers should keep the order. When appending, raise the array's size as well: too small a
// size does not compile, while too large a one leaves empty statements at the end. Editing an
// existing CREATE TABLE has no effect on a database that already has the table, since IF NOT
// EXISTS skips it; a new column needs its own appended ALTER TABLE, with a default if it is NOT
// NULL and rows may exist.
std::span<const std::string_view> Migrations() { return kMigrations; }

}  // namespace velmar::store
