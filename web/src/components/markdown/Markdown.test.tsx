// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { linkTarget, Markdown, markdownBlocks } from "./Markdown";

describe("Markdown", () => {
  it("keeps raw HTML as text, empties unsafe addresses, renders GFM", () => {
    const text = [
      "<script>alert(1)</script>",
      "",
      '<img src=x onerror="alert(1)">',
      "",
      "[bad](javascript:alert(1)) [mail](mailto:a@b.c) [rel](/a/x) [away](http://127.0.0.1:9/x)",
      "",
      "| a | b |",
      "|---|---|",
      "| ~~s~~ | `c` |",
      "",
      "- [x] done",
      "",
      "www.example.com",
    ].join("\n");
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelector("script")).toBeNull();
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toContain("<script>alert(1)</script>");
    expect(container.textContent).toContain("<img src=x");
    const links = [...container.querySelectorAll("a")].map((a) => [
      a.textContent,
      a.getAttribute("href"),
      a.getAttribute("target"),
    ]);
    expect(links).toEqual([
      ["bad", "", null],
      ["mail", "mailto:a@b.c", "_blank"],
      ["rel", "/a/x", null],
      ["away", "http://127.0.0.1:9/x", "_blank"],
      ["www.example.com", "http://www.example.com", "_blank"],
    ]);
    expect(container.querySelector("a[target=_blank]")?.getAttribute("rel")).toBe("noopener noreferrer");
    expect(container.querySelector("table td del")?.textContent).toBe("s");
    expect(container.querySelector("input[type=checkbox]")).not.toBeNull();
  });

  it.each([
    [undefined, "none", ""],
    ["", "none", ""],
    ["/a/x?q=1#h", "app", "/a/x?q=1#h"],
    ["http://host:1/a", "app", "/a"],
    ["http://host:2/a", "away", "http://host:2/a"],
    ["https://host:1/a", "away", "https://host:1/a"],
  ])("linkTarget(%j)", (href, kind, path) => {
    expect(linkTarget(href, "http://host:1")).toEqual({ kind, path });
  });
});

describe("markdown blocks", () => {
  it.each([
    ["a\n\nb", ["a", "b"]],
    ["a\n\n\n\nb\n", ["a", "b\n"]],
    ["```\nx\n\ny\n```\n\nz", ["```\nx\n\ny\n```", "z"]],
    ["~~~~\n```\n\n~~~~\n\nq", ["~~~~\n```\n\n~~~~", "q"]],
    ["```\nopen\n\nstill", ["```\nopen\n\nstill"]],
    ["", []],
  ])("%j", (text, want) => {
    expect(markdownBlocks(text)).toEqual(want);
  });
});
