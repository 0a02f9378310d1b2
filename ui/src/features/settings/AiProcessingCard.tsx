import { Eye, EyeOff } from 'lucide-react';
import { useState } from 'react';
import { errorText } from '../../lib/errors';
import { useConfigStore, type AiVendor, type PreferredAiProvider } from '../../stores/configStore';
import { useToastStore } from '../../stores/toastStore';
import {
  GEMINI_DEFAULT_MODEL,
  geminiOptions,
  OPENAI_DEFAULT_MODEL,
  openaiOptions,
  shownModel,
  type ModelOption,
} from './models';
import { useModelList } from './use-model-list';
import { listGeminiModels, listOpenAIModels } from './vendor-models';

const VENDORS: { id: AiVendor; name: string; note: string; placeholder: string }[] = [
  { id: 'claude', name: 'Claude', note: 'For session summaries & quality scores', placeholder: 'sk-ant-...' },
  { id: 'gemini', name: 'Gemini', note: 'Alternative to Claude', placeholder: 'AIza...' },
  { id: 'openai', name: 'OpenAI', note: 'Alternative to Claude & Gemini', placeholder: 'sk-proj-...' },
];

const KEY_PAGES: [string, string][] = [
  ['Claude', 'https://console.anthropic.com/settings/keys'],
  ['Gemini', 'https://aistudio.google.com/app/apikey'],
  ['OpenAI', 'https://platform.openai.com/api-keys'],
];

/** The stored key is never put back into the field: the page only says whether one is stored. */
function KeyField({ vendor, stored }: { vendor: (typeof VENDORS)[number]; stored: string | undefined }) {
  const [text, setText] = useState('');
  const [visible, setVisible] = useState(false);
  const [busy, setBusy] = useState(false);
  const { setAiApiKey, deleteAiApiKey } = useConfigStore();
  const label = `${vendor.name} API Key`;

  const act = async (work: () => Promise<void>, failure: string) => {
    setBusy(true);
    try {
      await work();
      setText('');
    } catch (error) {
      useToastStore.getState().error(`${failure}: ${errorText(error)}`);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="flex flex-col gap-1">
      <label className="flex items-baseline gap-2" htmlFor={`key-${vendor.id}`}>
        <span className="font-medium">{label}</span>
        <span className="text-xs text-base-content/60">{vendor.note}</span>
      </label>
      <div className="flex gap-2">
        <div className="input input-bordered flex flex-1 items-center gap-2">
          <input
            id={`key-${vendor.id}`}
            type={visible ? 'text' : 'password'}
            className="grow"
            autoComplete="off"
            spellCheck={false}
            placeholder={vendor.placeholder}
            value={text}
            onChange={(event) => setText(event.target.value)}
          />
          <button
            type="button"
            className="btn btn-ghost btn-xs btn-square"
            aria-label={visible ? `Hide ${label}` : `Show ${label}`}
            onClick={() => setVisible(!visible)}
          >
            {visible ? <EyeOff className="h-4 w-4" aria-hidden /> : <Eye className="h-4 w-4" aria-hidden />}
          </button>
        </div>
        <button
          type="button"
          className="btn btn-primary"
          aria-label={`Save ${label}`}
          disabled={busy || text === '' || text === stored}
          onClick={() => act(() => setAiApiKey(vendor.id, text), `Failed to save the ${label}`)}
        >
          Save
        </button>
        {stored && (
          <button
            type="button"
            className="btn btn-outline btn-error"
            aria-label={`Clear ${label}`}
            disabled={busy}
            onClick={() => act(() => deleteAiApiKey(vendor.id), `Failed to clear the ${label}`)}
          >
            Clear
          </button>
        )}
      </div>
      {stored && <p className="text-sm text-success">✓ {vendor.name} API key configured</p>}
    </div>
  );
}

function ModelSelect(props: {
  label: string;
  options: ModelOption[];
  value: string;
  loading: boolean;
  onChange: (value: string) => void;
}) {
  const id = props.label.toLowerCase().replaceAll(' ', '-');
  return (
    <div className="flex flex-col gap-1 pl-1">
      <label htmlFor={id} className="flex items-center gap-2 text-sm">
        {props.label}
        {props.loading && (
          <span className="flex items-center gap-1 text-xs text-base-content/60">
            <span className="loading loading-spinner loading-xs" />
            Loading models...
          </span>
        )}
      </label>
      <select
        id={id}
        className="select select-bordered select-sm w-full max-w-xs"
        disabled={props.loading}
        value={props.value}
        onChange={(event) => props.onChange(event.target.value)}
      >
        {props.options.map((option) => (
          <option key={option.value} value={option.value}>
            {option.label}
          </option>
        ))}
      </select>
    </div>
  );
}

export function AiProcessingCard() {
  const { aiApiKeys, systemConfig, setAiModel, setPreferredAiProvider } = useConfigStore();
  const gemini = useModelList(aiApiKeys.gemini, listGeminiModels, 'Gemini');
  const openai = useModelList(aiApiKeys.openai, listOpenAIModels, 'OpenAI');
  const models = {
    gemini: { options: geminiOptions(gemini.models), loading: gemini.loading, fallback: GEMINI_DEFAULT_MODEL },
    openai: { options: openaiOptions(openai.models), loading: openai.loading, fallback: OPENAI_DEFAULT_MODEL },
  };

  return (
    <section className="card bg-base-100 shadow-sm" data-tour="ai-processing">
      <div className="card-body gap-4">
        <h2 className="card-title">AI Processing</h2>
        <p className="text-sm text-base-content/70">
          Configure API keys to enable AI-powered session summaries and quality assessments. Keys are stored locally and
          never sent to Tessaroke servers.
        </p>
        {VENDORS.map((vendor) => (
          <div key={vendor.id} className="flex flex-col gap-2">
            <KeyField vendor={vendor} stored={aiApiKeys[vendor.id]} />
            {vendor.id !== 'claude' && aiApiKeys[vendor.id] && (
              <ModelSelect
                label={`${vendor.name} Model`}
                options={models[vendor.id].options}
                loading={models[vendor.id].loading}
                value={shownModel(models[vendor.id].options, systemConfig.aiModels?.[vendor.id], models[vendor.id].fallback)}
                onChange={(model) => setAiModel(vendor.id, model)}
              />
            )}
          </div>
        ))}
        <div className="flex flex-col gap-1">
          <label htmlFor="preferred-ai-provider" className="flex items-baseline gap-2">
            <span className="font-medium">Preferred AI Provider</span>
            <span className="text-xs text-base-content/60">Choose which model to use for AI tasks</span>
          </label>
          <select
            id="preferred-ai-provider"
            className="select select-bordered w-full"
            value={systemConfig.preferredAiProvider ?? 'auto'}
            onChange={(event) => setPreferredAiProvider(event.target.value as PreferredAiProvider)}
          >
            <option value="auto">Auto (use first available: Claude → OpenAI → Gemini)</option>
            {(['claude', 'openai', 'gemini'] as const).map((id) => (
              <option key={id} value={id} disabled={!aiApiKeys[id]}>
                {VENDORS.find((vendor) => vendor.id === id)!.name} {aiApiKeys[id] ? '' : '(no key configured)'}
              </option>
            ))}
          </select>
          <p className="text-xs text-base-content/60">
            Auto mode prioritizes quality and reliability. Select a specific provider to always use that model when
            available.
          </p>
        </div>
        <div role="note" className="alert alert-info text-sm">
          <div>
            <p className="font-semibold">How to get API keys:</p>
            {KEY_PAGES.map(([name, url]) => (
              <p key={name}>
                • {name}:{' '}
                <a className="link" href={url} target="_blank" rel="noreferrer">
                  {url}
                </a>
              </p>
            ))}
          </div>
        </div>
      </div>
    </section>
  );
}
