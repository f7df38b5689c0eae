async function handleRequest() {
  const env = platform.env.HARNESS;
  await platform.kv.put('settings', 'theme', { dark: true });
  const got = await platform.kv.get('settings', 'theme');
  const id = await platform.database.insertOne('notes', { title: 'first', n: 1 });
  const found = await platform.database.find('notes', { title: 'first' });
  await platform.storage.put('docs/a.txt', new TextEncoder().encode('hello object'),
                             { contentType: 'text/plain' });
  const obj = await platform.storage.get('docs/a.txt');
  return Response.json({ env, got, inserted: typeof id, found: found.length,
                         stored: obj !== null && obj !== undefined });
}
