// The animated background of the cloud card: a Perlin-noise field on a 256 x 256 grid seen as a
// three-dimensional waterfall (width is frequency, depth is time) flowing from the viewer to the
// horizon, with up to four simulated signals: a narrow CW peak keyed in Morse, or an SSB band of
// about 2.7 kHz with a speech-like envelope. The first comes after about 4 s, then one every 9 to
// 18 s. Without WebGL2 the card stays plain; with reduced motion one still frame is drawn.
"use strict";
window.KindrelHills = function (canvas) {
  var gl = canvas.getContext("webgl2", { premultipliedAlpha: true, antialias: true });
  if (!gl) return;
  var N = 256;
  var VS = "#version 300 es\nin vec2 g;uniform float t;uniform vec4 s[4];uniform vec4 m[4];out float h;out float d;\n" +
    "float hash(vec2 p){return fract(sin(dot(p,vec2(127.1,311.7)))*43758.5453);}\n" +
    "float fade(float x){return x*x*x*(x*(x*6.-15.)+10.);}\n" +
    "float grad(vec2 i,vec2 f){float a=hash(i)*6.2831853;return dot(vec2(cos(a),sin(a)),f);}\n" +
    "float perlin(vec2 p){vec2 i=floor(p),f=fract(p);float u=fade(f.x),v=fade(f.y);" +
    "return mix(mix(grad(i,f),grad(i+vec2(1,0),f-vec2(1,0)),u),mix(grad(i+vec2(0,1),f-vec2(0,1)),grad(i+vec2(1,1),f-vec2(1,1)),u),v);}\n" +
    "void main(){float x=g.x,z=g.y;float row=z*40.+t*6.;float n=perlin(vec2(x*24.,row*.35))*.5+perlin(vec2(x*60.,row*.9))*.25;" +
    "float sig=0.;for(int k=0;k<4;k++){if(s[k].w<=0.)continue;float age=t-s[k].z-z*7.;if(age<0.||age>s[k].w)continue;" +
    "float on=m[k].x>.5?step(.5,fract(sin(floor(age*m[k].y)*91.7)*437.5)):(.6+.4*sin(age*m[k].z)*sin(age*3.1));" +
    "float w=s[k].y;sig+=on*exp(-pow((x-s[k].x)/w,2.))*(m[k].x>.5?1.:.7);}\n" +
    "h=max(n,0.)*.18+sig*.35;d=z;float persp=1./(1.+z*2.5);vec2 p=vec2((x-.5)*2.*persp*1.6,-.9+z*1.25+h*persp);" +
    "gl_Position=vec4(p,0.,1.);gl_PointSize=2.;}";
  var FS = "#version 300 es\nprecision mediump float;in float h;in float d;uniform float grey;uniform float bright;out vec4 o;" +
    "void main(){float a=(1.-d)*(.25+h*3.)*bright;o=vec4(vec3(grey)*a,a);}";
  function shader(type, src) {
    var s = gl.createShader(type);
    gl.shaderSource(s, src); gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) { console.error(gl.getShaderInfoLog(s)); return null; }
    return s;
  }
  var vs = shader(gl.VERTEX_SHADER, VS), fs = shader(gl.FRAGMENT_SHADER, FS);
  if (!vs || !fs) return;
  var prog = gl.createProgram();
  gl.attachShader(prog, vs); gl.attachShader(prog, fs); gl.linkProgram(prog);
  if (!gl.getProgramParameter(prog, gl.LINK_STATUS)) return;
  // The grid as line strips along frequency, one per time row.
  var pts = new Float32Array(N * N * 2);
  for (var j = 0; j < N; j++) for (var i = 0; i < N; i++) { pts[(j * N + i) * 2] = i / (N - 1); pts[(j * N + i) * 2 + 1] = j / (N - 1); }
  var buf = gl.createBuffer();
  gl.bindBuffer(gl.ARRAY_BUFFER, buf); gl.bufferData(gl.ARRAY_BUFFER, pts, gl.STATIC_DRAW);
  var loc = gl.getAttribLocation(prog, "g");
  gl.enableVertexAttribArray(loc); gl.vertexAttribPointer(loc, 2, gl.FLOAT, false, 0, 0);
  var U = {}; ["t", "s", "m", "grey", "bright"].forEach(function (n) { U[n] = gl.getUniformLocation(prog, n); });

  var signals = [];
  var start = performance.now(), next = 4;
  function spawn(now) {
    signals = signals.filter(function (s) { return now - s[2] < s[3] + 8; });
    if (signals.length >= 4) return;
    var cw = Math.random() < .5;
    // CW: a peak a few bins wide, keyed in Morse rhythm; SSB: about 2.7 kHz of a 48 kHz view.
    signals.push([.1 + Math.random() * .8, cw ? .004 : 2700 / 48000 / 2, now, 4 + Math.random() * 6, cw ? 1 : 0, 6 + Math.random() * 4, 7 + Math.random() * 5]);
  }
  var reduced = window.matchMedia && matchMedia("(prefers-reduced-motion: reduce)").matches;
  var visible = true;
  if (window.IntersectionObserver) new IntersectionObserver(function (e) { visible = e[0].isIntersecting; if (visible) loop(); }).observe(canvas);
  document.addEventListener("visibilitychange", function () { if (!document.hidden) loop(); });
  var running = false;
  function frame() {
    var w = canvas.clientWidth * devicePixelRatio, h = canvas.clientHeight * devicePixelRatio;
    if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
    var now = (performance.now() - start) / 1000;
    if (!reduced && now > next) { spawn(now); next = now + 9 + Math.random() * 9; }
    var s = new Float32Array(16), m = new Float32Array(16);
    if (!reduced) signals.forEach(function (v, k) { s.set([v[0], v[1], v[2], v[3]], k * 4); m.set([v[4], v[5], v[6], 0], k * 4); });
    var css = getComputedStyle(document.documentElement);
    gl.viewport(0, 0, w, h);
    gl.clearColor(0, 0, 0, 0); gl.clear(gl.COLOR_BUFFER_BIT);
    gl.enable(gl.BLEND); gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    gl.useProgram(prog);
    gl.uniform1f(U.t, reduced ? 0 : now);
    gl.uniform4fv(U.s, s); gl.uniform4fv(U.m, m);
    gl.uniform1f(U.grey, parseFloat(css.getPropertyValue("--hill-grey")) || .5);
    gl.uniform1f(U.bright, parseFloat(css.getPropertyValue("--hill-bright")) || .8);
    for (var r = 0; r < N; r += 4) gl.drawArrays(gl.LINE_STRIP, r * N, N);
  }
  function loop() {
    if (running) return;
    running = true;
    (function step() {
      if (!visible || document.hidden) { running = false; return; }
      frame();
      if (reduced) { running = false; return; }
      requestAnimationFrame(step);
    })();
  }
  loop();
};
