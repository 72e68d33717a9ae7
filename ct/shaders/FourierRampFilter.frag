// The ramp filter of filtered backprojection along the rows of one projection frame.
//
// out(x, y) = scaling * sum over k of kernel[k] * w(x') * p(x', y),  x' = x - k + d,  d = (N - 1) / 2,
// with samples beyond the row's ends counting as 0. p is the detector value: as it is, or under DETVAL the
// line integral log(i0 / I) / attScale of the intensity I as the texture holds it (normalised for integer
// frames, the unit in which i0 is recorded; clamped to a small positive value), which undoes the forward
// projector's detector value i0 · exp(−attScale · p). w is the product of the
// optional redundancy weights at the sample, from the frame's geometry in detector widths (texture units):
// - PARKER: the short-scan weight S(β / (2δ − 2γ + ε) − ½) − S((β − π + 2γ) / (2δ + 2γ + ε) − ½) with the
//   frame's view angle β, the sample's fan angle γ = dir · atan(x − p.x, R), the half fan angle δ and the
//   over-scan ε; a transition without width is a step;
// - SHIFTED_DETECTOR: the offset-detector weight, 1 beyond the band |x − p.x| ≤ |Θ| around the projected
//   source p (Θ the signed distance to the nearer edge), ½(1 + sin(π/2 · atan(x − p.x, R) / atan(Θ, R)))
//   inside it.
// The kernel is an N x 1 float texture read with texelFetch; the input is read at pixel centres and mapped
// to original values with _inMap (normalised integer textures included) unless DETVAL converts it.
//
// Output: original values v are stored as s = (v + _imgShift) * _imgScale; the texture holds s normalised
// with _typeShift and _typeScale, (s - _typeShift) / _typeScale.

in vec3 texCoord;
out vec4 fragColor;

uniform sampler2D texIn;
uniform sampler2D texKernel;
uniform vec2 _inMap;
uniform float _typeShift;
uniform float _typeScale;
uniform float _imgShift;
uniform float _imgScale;
uniform float scaling;
uniform vec2 step;
uniform vec2 kernelStep;
uniform ivec2 kernelSize;
uniform float detSrcRatio;
uniform float detVerRatio;
uniform vec2 detSrcProj;
#ifdef PARKER
uniform float viewAngle;
uniform float dir;
uniform float maxFanBeamAngle;
uniform float overScan;
#endif
#ifdef DETVAL
uniform float i0;
uniform float attScale;
#endif

const float PI = 3.1415926535897932384626433832795;

float sFunction(float beta)
{
	if (beta <= -0.5)
		return 0.0;
	if (beta >= 0.5)
		return 1.0;
	return 0.5 * (1.0 + sin(PI * beta));
}

float weight(float u)
{
	float w = 1.0;
	float x = u - detSrcProj.x;
#ifdef PARKER
	float gamma = dir * atan(x, detSrcRatio);
	float d1 = 2.0 * maxFanBeamAngle - 2.0 * gamma + overScan;
	float d2 = 2.0 * maxFanBeamAngle + 2.0 * gamma + overScan;
	float a = d1 == 0.0 ? 1.0 : sFunction(viewAngle / d1 - 0.5);
	float b = d2 == 0.0 ? (viewAngle - PI + 2.0 * gamma >= 0.0 ? 1.0 : 0.0) : sFunction((viewAngle - PI + 2.0 * gamma) / d2 - 0.5);
	w *= a - b;
#endif
#ifdef SHIFTED_DETECTOR
	float theta = detSrcProj.x > 0.5 ? detSrcProj.x - 1.0 : detSrcProj.x;
	if (abs(x) <= abs(theta) && theta != 0.0)
		w *= 0.5 * (1.0 + sin(PI * atan(x, detSrcRatio) / (2.0 * atan(theta, detSrcRatio))));
#endif
	return w;
}

float detectorValue(vec2 tc)
{
#ifdef DETVAL
	// The air value is in the texture's units (normalised for integer frames), as it is recorded.
	return log(i0 / max(texture(texIn, tc).r, 1e-6)) / attScale;
#else
	return texture(texIn, tc).r * _inMap.x + _inMap.y;
#endif
}

void main()
{
	ivec2 size = textureSize(texIn, 0);
	int x = int(floor(texCoord.x * float(size.x)));
	int d = (kernelSize.x - 1) / 2;
	float sum = 0.0;
	// Only the taps that meet a sample of the row: x - k + d within 0 ... width - 1.
	int first = max(0, x + d - (size.x - 1));
	int last = min(kernelSize.x - 1, x + d);
	for (int k = first; k <= last; ++k)
	{
		int xs = x - k + d;
		float u = (float(xs) + 0.5) * step.x;
		float tap = texelFetch(texKernel, ivec2(k, 0), 0).r;
		sum += tap * weight(u) * detectorValue(vec2(u, texCoord.y));
	}
	float stored = (scaling * sum + _imgShift) * _imgScale;
	fragColor = vec4((stored - _typeShift) / _typeScale);
}
