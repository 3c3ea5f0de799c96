import { useState } from "react";
import { api, type Snippet } from "../bridge/api";
import { useStableKeys } from "../components/useStableKeys";
import {
  AnimatedListItem,
  Button,
  Card,
  NoticeCard,
  PageFrame,
  PageHeader,
  TextArea,
  TextInput,
} from "../components/ui";
import { ListRemovalPrompts, useListRemoval } from "./removal";

export const longSnippetChars = 120;

const triggerStyle = { fontFamily: "var(--font-mono)", color: "var(--accent)" } as const;

export function SnippetsPage(props: { snippets: Snippet[]; onChange: (list: Snippet[]) => void }) {
  const { snippets, onChange } = props;
  const [trigger, setTrigger] = useState("");
  const [expansion, setExpansion] = useState("");
  const [editing, setEditing] = useState<number | null>(null);
  const keys = useStableKeys(snippets.length);
  const removal = useListRemoval({
    items: snippets,
    onChange,
    keys,
    follow: setEditing,
    needsConfirm: (s) => (s.Expansion ?? "").length > longSnippetChars,
  });

  const add = () => {
    const t = trigger.trim();
    if (!t) return;
    keys.insertAt(snippets.length);
    onChange([...snippets, { Trigger: t, Expansion: expansion }]);
    setTrigger("");
    setExpansion("");
  };
  const edit = (i: number, patch: Partial<Snippet>) =>
    onChange(snippets.map((s, j) => (j === i ? { ...s, ...patch } : s)));

  return (
    <PageFrame>
      <PageHeader
        kicker="Your words · Snippets"
        title="Short triggers, long text."
        sub="Say a trigger like /calendar and I'll type the rest."
      />
      <Card>
        <div className="mlo-snippet-form">
          <TextInput
            mono
            label="New snippet trigger"
            placeholder="/trigger"
            value={trigger}
            onChange={(e) => setTrigger(e.target.value)}
          />
          <TextArea
            rows={2}
            label="What the new snippet expands to"
            placeholder="What it expands to…"
            value={expansion}
            onChange={(e) => setExpansion(e.target.value)}
          />
          <Button onClick={add}>Add</Button>
        </div>
      </Card>
      {snippets.length === 0 ? (
        <NoticeCard
          title="No snippets yet"
          body={
            <>
              Snippets turn short triggers into long text. Say <span style={triggerStyle}>/intro</span> and it'll expand
              to your bio.
            </>
          }
        />
      ) : (
        snippets.map((s, i) => (
          <AnimatedListItem key={keys.keyAt(i)}>
            <Card padding={16} style={{ marginBottom: 10 }}>
              {editing === i ? (
                <div className="space-y-2 mlo-list-item" data-testid="snippet-editor">
                  <TextInput
                    mono
                    label="Snippet trigger"
                    value={s.Trigger}
                    onChange={(e) => edit(i, { Trigger: e.target.value })}
                  />
                  <TextArea
                    rows={3}
                    label="What this snippet expands to"
                    value={s.Expansion}
                    onChange={(e) => edit(i, { Expansion: e.target.value })}
                  />
                  <div className="flex justify-between">
                    <Button kind="danger" size="sm" onClick={() => removal.ask(i)}>
                      Delete
                    </Button>
                    <Button size="sm" onClick={() => setEditing(null)}>
                      Done
                    </Button>
                  </div>
                </div>
              ) : (
                <div className="mlo-snippet-row" data-testid="snippet-row">
                  <span
                    className="mlo-snippet-trigger"
                    style={{ ...triggerStyle, overflowWrap: "anywhere", fontSize: 13 }}
                  >
                    {s.Trigger}
                  </span>
                  <span
                    className="mlo-snippet-expansion"
                    style={{
                      minWidth: 0,
                      whiteSpace: "pre-wrap",
                      fontSize: 13,
                      color: "var(--fg-2)",
                      display: "-webkit-box",
                      WebkitLineClamp: 2,
                      WebkitBoxOrient: "vertical",
                      overflow: "hidden",
                    }}
                  >
                    {s.Expansion}
                  </span>
                  <span className="mlo-snippet-actions">
                    <Button kind="ghost" size="sm" onClick={() => void api.pasteText(s.Expansion).catch(() => {})}>
                      Try it
                    </Button>
                    <Button kind="ghost" size="sm" onClick={() => setEditing(i)}>
                      Edit
                    </Button>
                  </span>
                </div>
              )}
            </Card>
          </AnimatedListItem>
        ))
      )}
      <ListRemovalPrompts
        removal={removal}
        confirm={{ title: "Delete this snippet?", body: "That's a long one — sure you want it gone?" }}
      />
    </PageFrame>
  );
}
