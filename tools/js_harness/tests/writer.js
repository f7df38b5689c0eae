// First run over a project directory: stores one key, one document and one object.
async function handleRequest() {
  await platform.kv.put('settings', 'theme', { dark: true });
  const id = await platform.database.insertOne('notes', { _id: 'note-1', title: 'first' });
  await platform.storage.put('docs/a.txt', new TextEncoder().encode('hello object'),
                             { contentType: 'text/plain', filename: 'a.txt' });
  return Response.json({ wrote: id });
}
