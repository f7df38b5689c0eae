function handleRequest() { while (true) {} }
