import { useState } from "react";
import type { DictionaryEntry } from "../bridge/api";
import { useStableKeys } from "../components/useStableKeys";
import {
  AnimatedListItem,
  Button,
  Card,
  Chip,
  IconButton,
  Kicker,
  NoticeCard,
  PageFrame,
  PageHeader,
  Switch,
  TextInput,
} from "../components/ui";
import { ListRemovalPrompts, useListRemoval } from "./removal";

export function DictionaryPage(props: { entries: DictionaryEntry[]; onChange: (list: DictionaryEntry[]) => void }) {
  const { entries, onChange } = props;
  const [pattern, setPattern] = useState("");
  const [replacement, setReplacement] = useState("");
  const [wholeWord, setWholeWord] = useState(true);
  const keys = useStableKeys(entries.length);
  const removal = useListRemoval({ items: entries, onChange, keys });

  const add = () => {
    const p = pattern.trim();
    if (!p) return;
    keys.insertAt(entries.length);
    onChange([...entries, { Pattern: p, Replacement: replacement, WordBoundary: wholeWord }]);
    setPattern("");
    setReplacement("");
  };
  const edit = (i: number, patch: Partial<DictionaryEntry>) =>
    onChange(entries.map((e, j) => (j === i ? { ...e, ...patch } : e)));

  return (
    <PageFrame>
      <PageHeader kicker="Your words · Dictionary" title="Words I keep getting wrong." />
      <Card>
        <div className="flex flex-wrap items-center gap-3">
          <TextInput
            mono
            label="Word as I hear it"
            placeholder="Pattern (e.g. Nguyen)"
            value={pattern}
            onChange={(e) => setPattern(e.target.value)}
            containerStyle={{ flex: "1 1 140px", minWidth: 0 }}
          />
          <span aria-hidden="true" style={{ color: "var(--fg-4)" }}>
            →
          </span>
          <TextInput
            label="Correct spelling"
            placeholder="Replacement"
            value={replacement}
            onChange={(e) => setReplacement(e.target.value)}
            onKeyDown={(e) => e.key === "Enter" && add()}
            containerStyle={{ flex: "1 1 140px", minWidth: 0 }}
          />
          <span className="flex items-center gap-2" style={{ fontSize: 12, color: "var(--fg-3)" }}>
            <Switch checked={wholeWord} onChange={setWholeWord} label="Whole word" />
            whole word
          </span>
          <Button onClick={add}>Add</Button>
        </div>
      </Card>
      <Kicker style={{ marginBottom: 8 }}>
        From you · {entries.length} term{entries.length === 1 ? "" : "s"}
      </Kicker>
      {entries.length === 0 ? (
        <NoticeCard title="Nothing here yet" body="Teach me a word I keep fumbling — a name, an acronym, your dog." />
      ) : (
        <Card padding={8}>
          {entries.map((e, i) => (
            <AnimatedListItem key={keys.keyAt(i)}>
              <div
                data-testid="dict-row"
                className="flex items-center gap-2"
                style={{ padding: "6px 8px", borderTop: i ? "1px solid #ffffff0a" : undefined }}
              >
                <input
                  aria-label="Pattern"
                  className="mlo-cell-input mono"
                  value={e.Pattern}
                  onChange={(ev) => edit(i, { Pattern: ev.target.value })}
                  style={{
                    flex: 1,
                    minWidth: 0,
                    color: "var(--accent)",
                    padding: "4px 6px",
                    borderRadius: 6,
                    fontSize: 13,
                  }}
                />
                <span aria-hidden="true" style={{ color: "var(--fg-4)" }}>
                  →
                </span>
                <input
                  aria-label="Replacement"
                  className="mlo-cell-input"
                  value={e.Replacement}
                  onChange={(ev) => edit(i, { Replacement: ev.target.value })}
                  style={{ flex: 1, minWidth: 0, padding: "4px 6px", borderRadius: 6, fontSize: 13 }}
                />
                <Chip mono on={e.WordBoundary} onClick={() => edit(i, { WordBoundary: !e.WordBoundary })}>
                  {e.WordBoundary ? "whole word" : "partial"}
                </Chip>
                <IconButton label="Remove entry" destructive onClick={() => removal.ask(i)}>
                  ×
                </IconButton>
              </div>
            </AnimatedListItem>
          ))}
        </Card>
      )}
      <ListRemovalPrompts removal={removal} />
      <div className="flex items-center justify-between" style={{ marginTop: 24, marginBottom: 8 }}>
        <Kicker>Things I noticed</Kicker>
        <span className="mono" style={{ fontSize: 11, color: "var(--fg-4)" }}>
          coming soon
        </span>
      </div>
      <Card style={{ opacity: 0.55 }}>
        <p style={{ fontSize: 13, color: "var(--fg-2)" }}>
          When I'm idle I'll look back at what I got wrong repeatedly and suggest fixes here. You always approve before
          I change anything.
        </p>
      </Card>
    </PageFrame>
  );
}
