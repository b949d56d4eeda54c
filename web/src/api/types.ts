// Records as the daemon writes them. Capitalised keys (store records, turn
// summaries, history turns) stay as the daemon spells them. Fields the daemon
// omits when empty are optional; any record may carry more than listed here.

export type JsonValue = string | number | boolean | null | JsonValue[] | { [key: string]: JsonValue };
export type JsonObject = { [key: string]: JsonValue };

// ---- agent runtime: messages, stream events, summaries, bus events ----

export type ContentBlockType = "text" | "tool_use" | "tool_result";

export interface ContentBlock {
  type: ContentBlockType | (string & {});
  text?: string;
  id?: string;
  name?: string;
  input?: JsonValue;
  tool_use_id?: string;
  content?: string;
  is_error?: boolean;
}

export type MessageSource = "system_push" | "system_meeting" | "system_meeting_ready" | "system_agent_task" | (string & {});

export interface Message {
  role: "user" | "assistant" | (string & {});
  content: ContentBlock[] | null;
  reasoning?: string;
  source?: MessageSource;
  /** Unix milliseconds. */
  created_at?: number;
}

export type StreamEventType =
  | "message.start"
  | "text.delta"
  | "thinking.delta"
  | "tool_use.start"
  | "tool_use.delta"
  | "tool_use.end"
  | "tool_result"
  | "message.end";

export interface StreamEvent {
  type: StreamEventType | (string & {});
  text?: string;
  id?: string;
  name?: string;
  input?: JsonValue;
  is_error?: boolean;
}

export interface ToolCallRecord {
  name: string;
  input: JsonValue;
  output: string;
  is_error: boolean;
}

export interface TurnSummary {
  AssistantMessages: Message[] | null;
  AllMessages: Message[] | null;
  ToolCalls: ToolCallRecord[] | null;
  Iterations: number;
  StopReason: string;
  Usage: { input_tokens: number; output_tokens: number };
  ContextBreakdown: JsonValue;
}

export interface TurnResult {
  tenant_id: string;
  summary: TurnSummary;
}

export interface BusEvent<P = JsonObject> {
  tenant_id: string;
  actor_id?: string;
  type: string;
  payload?: P;
  /** RFC 3339. */
  at: string;
}

export interface SecretSummary {
  configured: boolean;
  last4?: string;
}

export interface Settings {
  provider?: string;
  api_key?: SecretSummary | string;
  model?: string;
  endpoint?: string;
  keys?: Record<string, SecretSummary | string>;
  models?: Record<string, string>;
  endpoints?: Record<string, string>;
  user_name?: string;
  user_avatar?: string;
  appearance_theme?: string;
  developer_diagnostics?: boolean;
  push_mode?: boolean;
  message_trace_enabled?: boolean;
  message_trace_store_raw?: boolean;
  message_trace_preview_chars?: number;
  [other: string]: unknown;
}

export interface MessageTraceSegment {
  layer: string;
  role?: string;
  type?: string;
  tokens: number;
  bytes: number;
  preview?: string;
  raw?: string;
}

export interface MessageTraceSummary {
  kind?: "native_chat_request" | "cli_stdin_request" | (string & {});
  provider?: string;
  model?: string;
  preview_chars?: number;
  raw_stored?: boolean;
  raw?: string;
  segments?: MessageTraceSegment[];
}

export interface ContextBreakdown {
  request_count?: number;
  request_total_tokens?: number;
  stdin_bytes?: number;
  handoff_bytes?: number;
  brain_context_bytes?: number;
  rotation_reason?: string;
  message_traces?: MessageTraceSummary[];
}

// ---- persistence store records ----

export type IssueStatus = "open" | "in_progress" | "review" | "blocked" | "done" | "cancelled";
export type IssuePriority = "low" | "normal" | "high" | "critical";

export interface Issue {
  ID: string;
  WorkspaceID: string;
  Title: string;
  Description: string;
  Status: IssueStatus | (string & {});
  Priority: IssuePriority | (string & {});
  AssigneeID: string;
  DepartmentID: string;
  ParentIssueID: string;
  CreatedAt: string;
  UpdatedAt: string;
}

export interface Goal {
  ID: string;
  WorkspaceID: string;
  Title: string;
  Description: string;
  Status: string;
  TargetDate: string | null;
  OwnerAgentID: string;
  CreatedAt: string;
  UpdatedAt: string;
  IssueCount?: number;
  DoneIssueCount?: number;
  Progress?: number;
}

export interface Routine {
  ID: string;
  WorkspaceID: string;
  AgentID: string;
  Name: string;
  Prompt: string;
  CronExpr: string;
  Enabled: boolean;
  LastRunAt: string | null;
  NextRunAt: string | null;
  CreatedAt: string;
  UpdatedAt: string;
}

export interface Lesson {
  ID: string;
  WorkspaceID: string;
  AgentID: string;
  Lesson: string;
  Category: "failure" | "habit" | "style" | "" | (string & {});
  Source: string;
  Active: boolean;
  CreatedAt: string;
  UpdatedAt: string;
}

export type AgentRunStatus = "queued" | "running" | "streaming" | "completed" | "failed" | "cancelled";

export interface AgentRun {
  id: string;
  workspace_id: string;
  agent_id: string;
  source: string;
  status: AgentRunStatus | (string & {});
  provider: string;
  model: string;
  input: string;
  output: string;
  session_id: string;
  process_id: number;
  cancel_requested: boolean;
  error: string;
  error_kind: string;
  input_tokens: number;
  output_tokens: number;
  /** A JSON text of a ContextBreakdown. */
  context_breakdown?: string;
  queue_position?: number;
  started_at: string;
  heartbeat_at: string;
  completed_at?: string;
}

export interface AgentTask {
  id: string;
  type: string;
  title: string;
  goal?: string;
  reason?: string;
  status: string;
  scheduler_decision?: string;
  runner_agent_id?: string;
  linked_pr_task_id?: string;
  lock_keys?: string[];
  result_payload?: JsonObject & { summary?: string; created_issue_ids?: string[] };
  blocked_reason?: string;
  last_run_id?: string;
  error_kind?: string;
  error?: string;
  updated_at: string;
}

export type SchedulerDecision = "run" | "rejected" | "needs_plan" | "needs_approval" | "blocked" | "";

export interface WorkerPRTask {
  id: string;
  title: string;
  status: string;
  agent_name?: string;
  branch?: string;
  pr_number?: number;
  pr_url?: string;
  summary?: string;
  error?: string;
  changed_files?: string[];
  last_check_status?: string;
  last_check_output?: string;
  error_kind?: string;
  write_scope?: string[];
  lock_keys?: string[];
  scheduler_decision?: SchedulerDecision | (string & {});
  blocked_by_task_id?: string;
  blocked_reason?: string;
  next_scheduler_check_at?: string;
  updated_at?: string;
}

export interface TaskLock {
  id: string;
  task_id: string;
  lock_key: string;
  lock_type: string;
  reconcile_state?: "stale" | (string & {});
}

export interface ScoutGuard {
  name: string;
  passed: boolean;
  message: string;
}

export interface ScoutAutomationDecision {
  id: string;
  task_id: string;
  topic: string;
  provider: string;
  runner_agent_id: string;
  decision: "would_run" | "blocked" | "skipped" | "failed" | "started" | "completed" | (string & {});
  reasons: string[];
  guards: ScoutGuard[];
  metrics: JsonObject;
  policy: JsonObject;
  source: string;
  checked_at: string;
  created_at: string;
}

export type MeetingStatus = "analysis_requested" | "collecting" | "ready_to_synthesize" | "synthesized" | "cancelled";

export interface ExecutiveMeeting {
  id: string;
  workspace_id: string;
  chair_agent_id: string;
  topic: string;
  context: string;
  status: MeetingStatus | (string & {});
  participant_ids: string[];
  rounds: number;
  report_count: number;
  final_summary: string;
  final_decision: string;
  /** A text; older records may carry a list. */
  next_actions?: string | string[];
  created_at: string;
  updated_at: string;
  completed_at?: string;
}

export interface ExecutiveMeetingReport {
  id: string;
  workspace_id: string;
  meeting_id: string;
  participant_agent_id: string;
  /** Markdown. */
  message: string;
  created_at: string;
}

// ---- organisation model ----

export interface Agent {
  id: string;
  name: string;
  class: string;
  system_prompt: string;
  provider?: string;
  tools?: string[];
  model_override?: string;
  parent_id?: string;
  created_at: string;
  last_active_at?: string;
  archived?: boolean;
  archived_at?: string;
  avatar?: string;
  department_id?: string;
  allowed_mcp_servers: string[] | null;
}

export interface Department {
  id: string;
  name: string;
  description?: string;
  lead_agent_id?: string;
  color: string;
  icon?: string;
  sort_order: number;
  created_at: string;
}

export interface CharacterClass {
  id: string;
  label: string;
  emoji: string;
  tier: string;
  description: string;
  department: string;
  baseline_skills: string[];
  primary_skills: string[];
  secondary_skills: string[];
  default_tools: string[];
  permission_mode: string;
}

// ---- daemon server core ----

export interface DaemonStatus {
  pid: number;
  addr: string;
  workspace: string;
  version: string;
  started_at: string;
  uptime_seconds: number;
  mode: string;
  active_runs: number;
  queued_turns: number;
  mcp_ready: boolean;
  /** What answers an agent without a provider of its own (older daemons leave these out). */
  provider?: string;
  model?: string;
}

export interface ShutdownAnswer {
  accepted: boolean;
  mode: string;
  drained: boolean;
  active_runs: number;
  queued_turns: number;
  timeout_seconds: number;
  force_available?: boolean;
  error?: string;
}

export interface UpdateManifest {
  version: string;
  notes: string;
  pub_date: string;
  platforms: Record<string, { signature: string; url: string }>;
}

export interface TurnQueueItem {
  id: string;
  agent_id: string;
  client_id?: string;
  status: string;
  source?: string;
  input: string;
  position?: number;
  created_at: string;
  started_at?: string;
  finished_at?: string;
  cancelled_at?: string;
  error?: string;
  [other: string]: JsonValue | undefined;
}

export interface QueuedTurnAnswer {
  queued: true;
  queue_id: string;
  client_id?: string;
  agent_id: string;
  position: number;
  status: string;
  queue_item: TurnQueueItem;
  already_exists?: boolean;
}

export interface CancelTurnAnswer {
  agent_id: string;
  cancel_requested: boolean;
  marked_runs: number;
  supervisor_was_running: boolean;
}

export interface SessionAnswer {
  agent_id: string;
  messages: Message[] | null;
}

export interface HistoryTurn {
  ID: string;
  WorkspaceID: string;
  AgentID: string;
  Input: string;
  Output: string;
  ToolCalls: ToolCallRecord[] | null;
  StopReason: string;
  InputTokens: number;
  OutputTokens: number;
  ContextBreakdown: JsonValue;
  CreatedAt: string;
}

export interface ChatEventRecord {
  id: string;
  workspace_id: string;
  agent_id: string;
  type: string;
  source: string;
  payload: JsonObject | null;
  created_at: string;
}

export interface SessionRestartAnswer {
  agent: Agent;
  previous_session_id: string;
  current_session_id: string;
  restarted: boolean;
}

export interface AgentState {
  state: "busy" | "idle" | (string & {});
  /** Unix ms of the start of the busy spell, 0 when unknown. */
  started_at: number;
}

export interface TodoItem {
  content: string;
  status: "pending" | "in_progress" | "completed" | (string & {});
}

export interface TodosAnswer {
  agent_id: string;
  todos: TodoItem[] | null;
}

// ---- resource API ----

export interface KnowledgeStatus {
  workspace: string;
  corpus_dir: string;
  graph_dir: string;
  graph_available: boolean;
  graph_updated_at?: string;
  weftmap_bin: string;
  weftmap_bin_ready: boolean;
  brain_page_count: number;
  latest_brain_page_updated_at?: string;
  exported_doc_count: number;
  dirty: boolean;
  last_rebuild_output: string;
  last_rebuild_error: string;
  developer_graph_safe: boolean;
  product_graph_servable: boolean;
}

export interface KnowledgeRebuildAnswer extends KnowledgeStatus {
  command: string;
}

export interface BrainPage {
  id?: string;
  workspace_id?: string;
  slug: string;
  type: string;
  title: string;
  tags: string[] | null;
  body: string;
  timeline: string;
  source: string;
  owner_agent_id: string;
  confidence: number;
  created_at: string;
  updated_at: string;
  archived_at?: string | null;
}

export interface ToolInfo {
  name: string;
  description: string;
  scope: "all" | "ceo" | "executive" | (string & {});
  available: boolean;
  reason?: string;
}

export interface MCPServerInfo {
  server: string;
  tools: { name: string; raw_name: string; description: string }[];
  env_keys: string[];
}

export interface MCPPreset {
  id: string;
  label: string;
  description: string;
  command: string;
  args: string[];
  env: Record<string, string>;
  needs_env?: string[];
  homepage?: string;
}

export interface MCPServerAdded {
  server: string;
  command: string;
  args: string[];
}

export interface MCPServerEnvAnswer {
  server: string;
  env_keys: string[];
}

export interface ActivityItem {
  id: string;
  type: string;
  tenant_id: string;
  actor_id: string;
  actor_name: string;
  actor_avatar: string;
  actor_role: string;
  payload: JsonObject | null;
  at: string;
}

export interface BudgetRow {
  agent_id: string;
  agent_name: string;
  provider: string;
  model?: string;
  input_tokens: number;
  output_tokens: number;
  total_tokens: number;
  turns: number;
}

export type InstructionFileKey = "agents" | "workflow" | "soul" | "heartbeat" | "tools";

export interface Instructions {
  mode: "managed" | "external" | (string & {});
  root: string;
  files: Record<InstructionFileKey, string>;
}

export interface InstructionsHistory {
  agent_id: string;
  entries: { file: string; version: string; size: number }[] | null;
}

export interface InstructionsRevertAnswer {
  status: "reverted";
  agent_id: string;
  file: string;
  version: string;
  size: number;
  body: string;
}

export interface BrainMarkdown {
  path: string;
  body: string;
  imported_count?: number;
}

export interface WorkflowStep {
  id: string;
  title: string;
  assignee_role?: string;
  assignee_class?: string;
  assignee_dept?: string;
  priority?: string;
  depends_on?: string[];
  estimated_minutes?: number;
}

export interface Workflow {
  id: string;
  tenant_id: string;
  goal_id: string;
  template_id: string;
  title: string;
  yaml_spec: string;
  status: string;
  steps: WorkflowStep[] | null;
  step_issues: Record<string, string> | null;
  approved_by: string;
  rejection_reason: string;
  /** Unix nanoseconds: beyond exact JSON numbers, so read through milliseconds. */
  created_at: number;
  approved_at: number;
}

export interface CLIRunnerStatus {
  runner: "claude-code" | "codex-cli" | "gemini-cli" | (string & {});
  installed: boolean;
  authenticated: boolean;
  binary_path?: string;
  auth_method?: string;
  install_command?: string;
  login_command?: string;
}

export interface ScoutPolicy {
  enabled: boolean;
  schedule_window: { timezone: string; start: string; end: string };
  daily_task_limit: number;
  daily_issue_limit: number;
  provider_limits: Record<string, number>;
  daily_cost_budget_usd: number;
  daily_token_budget: number;
  task_timeout_seconds: number;
  topic_cooldown_hours: number;
  max_consecutive_empty_runs: number;
  kill_switch: boolean;
  source: string;
}

export interface ScoutAutomationStatus {
  policy: ScoutPolicy;
  checked_at: string;
  updated_at: string;
  message: string;
}

export interface ScoutDryRunRequest {
  topic?: string;
  provider?: string;
  runner_agent_id?: string;
  mode?: string;
  lock_keys?: string[];
  resource_keys?: string[];
  write_scope?: string[];
}

export interface ScoutDryRunAnswer {
  would_run: boolean;
  decision: "would_run" | "blocked";
  reasons: string[];
  policy: ScoutPolicy;
  checked_at: string;
  task_id: string;
  topic: string;
  provider: string;
  runner_agent_id: string;
  guards: ScoutGuard[];
  metrics: JsonObject;
  decision_id?: string;
}

export interface SchedulerStatus {
  active_lock_count: number;
  blocked_task_count: number;
  stale_lock_count: number;
  stale_threshold_seconds: number;
  oldest_lock_age_seconds?: number;
  oldest_blocked_seconds?: number;
  blocked_tasks: WorkerPRTask[] | null;
  stale_locks: TaskLock[] | null;
}

export interface EgressAuditEntry {
  [key: string]: JsonValue;
}

export interface MeetingDetail {
  meeting: ExecutiveMeeting;
  reports: ExecutiveMeetingReport[] | null;
}
