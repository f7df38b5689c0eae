// Asks the server bundle's visit counter and shows the answer.
const button = document.querySelector('#count');
const shown = document.querySelector('#visits');
button.addEventListener('click', async () => {
  const answer = await fetch('/visits');
  shown.textContent = answer.ok ? String((await answer.json()).visits) : `error ${answer.status}`;
});
