// The page's frame while nothing of the application's state has arrived: an empty main
// element filling the window. Elements are built node by node: the page's policy forbids
// writing markup from text.
const mountFrame = () => {
  const app = document.getElementById("app");
  const main = document.createElement("main");
  main.className = "frame loading";
  app.replaceChildren(main);
  return main;
};

mountFrame();
