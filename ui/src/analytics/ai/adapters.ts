import { errorMessage } from '../metrics/base';
import { AiServiceError, ClaudeClient, GeminiClient, OpenAIClient, type FetchLike, type PromptOptions } from './clients';
import { DEFAULT_MODELS, type AiVendor } from './models';
import type { BaseAiTask, TaskContext } from './tasks';

export interface TaskResult {
  taskType: string;
  success: boolean;
  output: unknown;
  /** `status` is the vendor's answer when it was outside 2xx. */
  metadata?: { error: string; status?: number };
}

interface Client {
  prompt(text: string, options: PromptOptions): Promise<{ text: string }>;
  promptJSON(text: string, options: PromptOptions): Promise<{ data: unknown }>;
}

export abstract class BaseAiAdapter {
  protected readonly temperature = 1;

  constructor(
    readonly name: AiVendor,
    protected readonly client: Client,
    readonly model: string,
    protected readonly maxTokens: number,
  ) {}

  /** Runs one task; it never fails, it reports. */
  async executeTask(task: BaseAiTask, context: TaskContext): Promise<TaskResult> {
    try {
      if (!task.canExecute(context)) throw new Error(`Task ${task.taskType} cannot be executed with provided context`);
      const prompt = task.buildPrompt(context);
      const options = { model: this.model, maxTokens: this.maxTokens, temperature: this.temperature };
      const raw = task.getConfig().responseFormat.type === 'json'
        ? (await this.client.promptJSON(prompt, options)).data
        : (await this.client.prompt(prompt, options)).text;
      return { taskType: task.taskType, success: true, output: task.processOutput(raw, context) };
    } catch (error) {
      const message = errorMessage(error);
      console.error(`Failed to execute task ${task.taskType}:`, message);
      return {
        taskType: task.taskType,
        success: false,
        output: null,
        metadata: { error: message, ...(error instanceof AiServiceError && { status: error.status }) },
      };
    }
  }
}

export class ClaudeAdapter extends BaseAiAdapter {
  constructor(apiKey: string, fetch: FetchLike, model?: string) {
    super('claude', new ClaudeClient({ apiKey, fetch }), model || DEFAULT_MODELS.claude, 4096);
  }
}

export class OpenAIAdapter extends BaseAiAdapter {
  constructor(apiKey: string, fetch: FetchLike, model?: string) {
    super('openai', new OpenAIClient({ apiKey, fetch }), model || DEFAULT_MODELS.openai, 4096);
  }
}

export class GeminiAdapter extends BaseAiAdapter {
  constructor(apiKey: string, fetch: FetchLike, model?: string) {
    super('gemini', new GeminiClient({ apiKey, fetch }), model || DEFAULT_MODELS.gemini, 8192);
  }
}
