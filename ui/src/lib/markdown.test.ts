import { describe, expect, it } from 'vitest';
import { isMarkdown, renderMarkdown, stripAnsi } from './markdown';

const PNG = 'data:image/png;base64,iVBORw0KGgo=';

describe('isMarkdown', () => {
  it.each([
    ['empty', '', false],
    ['one bold word of six characters', '**hi**', false],
    ['a sentence with a bold word', 'This is **bold** here', true],
    ['plain prose', 'Nothing special in this sentence.', false],
    ['inline code', 'Run `npm test` now', true],
    ['a heading', '# Title of it', true],
    ['a hash without a blank is no heading', '#hashtag only here', false],
    ['a bullet', 'Items:\n- one\n- two', true],
    ['a numbered item', 'Steps:\n1. first', true],
    ['a link', 'See [docs](https://example.com)', true],
    ['a fence', '```\ncode\n```', true],
  ])('%s', (_name, text, expected) => expect(isMarkdown(text)).toBe(expected));
});

describe('stripAnsi', () => {
  it.each([
    ['bold on and off', '\u001b[1mDone\u001b[22m', 'Done'],
    ['colour with parameters', '\u001b[38;5;208mwarn\u001b[0m text', 'warn text'],
    ['a title sequence', '\u001b]0;title\u0007after', 'after'],
    ['plain text stays', 'a [1m b', 'a [1m b'],
  ])('%s', (_name, text, expected) => expect(stripAnsi(text)).toBe(expected));
});

describe('renderMarkdown sanitises what a transcript may carry', () => {
  it.each<[string, string, (html: string) => void]>([
    ['script element', 'Hello <script>window.hit = 1</script> there', (h) => expect(h).not.toMatch(/script/i)],
    ['event handler', 'Look <b onerror="alert(1)" onclick="x()">here</b> now', (h) => expect(h).not.toMatch(/onerror|onclick/i)],
    ['javascript: link keeps its text only', 'A [click me](javascript:alert(1)) link', (h) => {
      expect(h).toContain('click me');
      expect(h).not.toMatch(/<a|javascript/i);
    }],
    ['data:text/html link keeps its text only', 'A [page](data:text/html,<b>x</b>) link', (h) => {
      expect(h).toContain('page');
      expect(h).not.toMatch(/<a|data:text/i);
    }],
    ['relative link becomes text', 'Open [settings](/settings) please', (h) => {
      expect(h).toContain('settings');
      expect(h).not.toContain('<a');
    }],
    ['https link survives', 'Read [the docs](https://example.com/a?b=1) please', (h) =>
      expect(h).toContain('<a href="https://example.com/a?b=1">the docs</a>')],
    ['mailto link survives', 'Write to [us](mailto:team@example.com) today', (h) => expect(h).toContain('href="mailto:team@example.com"')],
    ['style never survives', 'Some <span style="position:fixed;inset:0">cover</span> text', (h) => {
      expect(h).toContain('cover');
      expect(h).not.toMatch(/style|fixed/);
    }],
    ['id never survives', 'Some <div id="root">clobber</div> text', (h) => expect(h).not.toMatch(/id=/)],
    ['foreign class is dropped', 'Some <div class="fixed inset-0 modal">layout</div> text', (h) => expect(h).not.toContain('class=')],
    ['token class outside code is dropped', 'Some <span class="token keyword">x</span> text', (h) => expect(h).not.toContain('class=')],
    ['remote image shows alt text and address, never an img', 'Pic ![a cat](https://example.com/cat.png) here', (h) => {
      expect(h).not.toContain('<img');
      expect(h).toContain('[a cat]');
      expect(h).toContain('<a href="https://example.com/cat.png">https://example.com/cat.png</a>');
    }],
    ['svg image is text', `Pic ![logo](data:image/svg+xml;base64,PHN2Zz4=) here`, (h) => {
      expect(h).not.toContain('<img');
      expect(h).toContain('[logo]');
    }],
    ['inline png stays', `Pic ![shot](${PNG}) here`, (h) => expect(h).toContain(`<img src="${PNG}" alt="shot">`)],
    ['data attributes are dropped', 'A <span data-x="1">tag</span> here', (h) => expect(h).not.toContain('data-x')],
    ['iframe is dropped', 'A <iframe src="https://example.com"></iframe> frame', (h) => expect(h).not.toMatch(/iframe/i)],
  ])('%s', async (_name, text, check) => check(await renderMarkdown(text)));

  it('highlights a known language with token classes and the language class', async () => {
    const html = await renderMarkdown('Code:\n\n```ts\nconst x: number = 1;\n```');
    expect(html).toContain('<pre class="language-typescript"><code class="language-typescript">');
    expect(html).toMatch(/<span class="token keyword">const<\/span>/);
  });

  it('an unknown language shows literally, escaped', async () => {
    const html = await renderMarkdown('Code:\n\n```weird\n<b>not bold</b>\n```');
    expect(html).toContain('class="language-weird"');
    expect(html).toContain('&lt;b&gt;not bold&lt;/b&gt;');
  });

  it('a fence without a language is plaintext; tables and breaks follow GFM', async () => {
    const html = await renderMarkdown('```\nplain\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nline one\nline two');
    expect(html).toContain('class="language-plaintext"');
    expect(html).toContain('<table>');
    expect(html).toMatch(/line one<br>\s*line two/);
  });
});
