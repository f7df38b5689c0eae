// Second run over the same project directory: reads back what writer.js stored.
async function handleRequest() {
  const theme = await platform.kv.get('settings', 'theme');
  const note = await platform.database.findOne('notes', { _id: 'note-1' });
  const bytes = await platform.storage.get('docs/a.txt');
  const meta = await platform.storage.getMetadata('docs/a.txt');
  const missing = await platform.storage.get('docs/missing.txt');
  return Response.json({
    theme,
    title: note ? note.title : null,
    object: bytes ? new TextDecoder().decode(bytes) : null,
    contentType: meta ? meta.content_type : null,
    missing,
  });
}
