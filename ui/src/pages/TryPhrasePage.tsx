import { useCallback, useState } from "react";
import {
  api,
  friendlyError,
  onPipelineResult,
  onPipelineStatus,
  type ResultPayload,
  type StatusPayload,
} from "../bridge/api";
import { useSubscription } from "../bridge/hooks";
import { Button, Card, ErrorNote, Kicker, PageFrame, PageHeader, TextArea } from "../components/ui";

export function TryPhrasePage() {
  const [output, setOutput] = useState("");
  const [rawTranscript, setRawTranscript] = useState("");
  const [showRaw, setShowRaw] = useState(false);
  const [isListening, setIsListening] = useState(false);
  const [speakingCall, setSpeakingCall] = useState(false);
  const [pageError, setPageError] = useState<string | null>(null);

  useSubscription(
    onPipelineResult,
    useCallback((p: ResultPayload) => {
      if (!p?.text || !p.text.trim()) return;
      setOutput(p.text);
      setRawTranscript(p.raw ?? "");
    }, []),
  );
  useSubscription(
    onPipelineStatus,
    useCallback((p: StatusPayload) => setIsListening(p.status === "listening"), []),
  );

  const capture = async () => {
    setPageError(null);
    try {
      if (isListening) await api.stopPipeline();
      else await api.startSandboxCapture();
    } catch (e) {
      setPageError(friendlyError(e));
    }
  };
  const speak = async () => {
    setPageError(null);
    setSpeakingCall(true);
    try {
      await api.speakText(output);
    } catch (e) {
      setPageError(friendlyError(e));
    } finally {
      setSpeakingCall(false);
    }
  };

  return (
    <PageFrame>
      <PageHeader
        kicker="Try a phrase"
        title="A safe little practice corner."
        sub="Speak something here, see what comes out. Nothing is saved, nothing is pasted anywhere — promise."
      />
      <Card>
        <div className="flex items-center justify-between mb-2">
          <Kicker>Output</Kicker>
          <span className="mono" style={{ fontSize: 11, color: "var(--fg-4)" }}>
            tidied
          </span>
        </div>
        <TextArea
          rows={5}
          label="Transcript"
          placeholder="Hit Start dictating (or hold your hotkey) and talk — your words show up here, and only here."
          value={output}
          onChange={(e) => setOutput(e.target.value)}
        />
        {showRaw && rawTranscript && rawTranscript !== output && (
          <div className="mlo-notice" data-testid="original" style={{ marginTop: 10 }}>
            <Kicker>Original</Kicker>
            <p
              className="mono mlo-selectable"
              style={{ fontSize: 12, color: "var(--fg-3)", whiteSpace: "pre-wrap", marginTop: 4 }}
            >
              {rawTranscript}
            </p>
          </div>
        )}
        <div className="flex items-center gap-2 mt-3">
          <Button kind="ghost" size="sm" disabled={!rawTranscript} onClick={() => setShowRaw((v) => !v)}>
            {showRaw ? "Hide original" : "Show original"}
          </Button>
          <span style={{ flex: 1 }} />
          <Button kind="secondary" disabled={speakingCall || isListening || !output.trim()} onClick={speak}>
            {speakingCall ? "Speaking…" : "Speak it"}
          </Button>
          <Button kind={isListening ? "danger" : "primary"} onClick={capture}>
            {isListening ? "Stop & transcribe" : "Start dictating"}
          </Button>
        </div>
      </Card>
      <Card>
        <div className="flex items-center gap-3">
          <div style={{ flex: 1 }}>
            <Kicker>Power user</Kicker>
            <div style={{ fontSize: 14, marginTop: 4 }}>Transcribe a recording from a file</div>
            <div style={{ fontSize: 12, color: "var(--fg-3)" }}>For a recording you already have. I won't keep it.</div>
          </div>
          <Button kind="secondary" size="sm" disabled>
            Soon, promise
          </Button>
        </div>
      </Card>
      <ErrorNote message={pageError} />
    </PageFrame>
  );
}
