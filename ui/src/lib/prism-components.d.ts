// The highlighter's language files only extend the global grammar table; they export nothing.
declare module 'prismjs/components/*';
