import { fireEvent, render, screen } from "@testing-library/react";
import { AboutPage, diagnosticsRows } from "../src/pages/AboutPage";
import { defaultSettings } from "../src/bridge/mock";
import { backend, flush } from "./helpers";

describe("about page", () => {
  it("diagnostics for no bindings and each runtime", () => {
    const rows = Object.fromEntries(
      diagnosticsRows({ ...defaultSettings(), Bindings: [], LlmRuntime: "Ollama", AiModel: "qwen3:1.7b" }, ""),
    );
    expect(rows.version).toBe("unknown");
    expect(rows.hotkey).toBe("not bound");
    expect(rows.mode).toBe("tap to toggle");
    expect(rows.llm).toBe("Ollama · qwen3:1.7b");
    expect(Object.fromEntries(diagnosticsRows(defaultSettings(), "v1")).llm).toBe("Embedded");
  });

  it("shows paths, reveals them, and copies twelve lines of diagnostics", async () => {
    const m = backend();
    const writes: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      value: { writeText: async (t: string) => void writes.push(t) },
      configurable: true,
    });
    render(<AboutPage settings={defaultSettings()} />);
    expect(screen.getAllByText("finding it…")).toHaveLength(5);
    expect(screen.getAllByRole("button", { name: "Reveal" })[0]).toBeDisabled();
    await flush();
    expect(screen.getByText("v0.4.1 · 64-bit")).toBeInTheDocument();
    fireEvent.click(screen.getAllByRole("button", { name: "Reveal" })[1]);
    await flush();
    expect(m.callsOf("reveal_path")).toEqual([{ path: "/home/user/.murmelo/models" }]);
    fireEvent.click(screen.getByRole("button", { name: "Copy" }));
    await flush();
    expect(screen.getByRole("button", { name: "Copied" })).toBeInTheDocument();
    const lines = writes[0].split("\n");
    expect(lines).toHaveLength(12);
    expect(lines[0]).toBe("version: v0.4.1");
    expect(lines[1]).toBe("hotkey: Ctrl + Win");
  });

  it("without a version or paths it stays quiet", async () => {
    const m = backend();
    m.on("app_paths", () => {
      throw "nope";
    });
    m.on("shell:app_version", () => {
      throw "nope";
    });
    render(<AboutPage settings={defaultSettings()} />);
    await flush();
    expect(screen.getByText("64-bit")).toBeInTheDocument();
    expect(screen.getAllByText("finding it…")).toHaveLength(5);
  });
});
