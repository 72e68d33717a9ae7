// Legacy cone-beam forward projection of the metal in a volume: the rays, the clipping to the volume box,
// the sampling and every define are those of ConeBeamForward.frag (same uniforms), but only samples at or
// above "metalThreshold" (a metal label or metal-valued voxels) take part in the line integral; every
// other sample counts as nothing. So the pixel holds the integral of max(v − minVal, 0) over the metal
// part of its ray, times "scale": for a label volume of metal value 1 and minVal 0, the path length in mm
// through metal. METAL_MASK_ONLY writes 1 where a ray met metal, else 0. "metalThreshold" is always
// used here (the define METAL changes nothing).
in vec2 ndc;
out vec4 fragColor;

uniform sampler3D vol;
uniform mat4 matInv;
uniform float minVal;
uniform vec3 vbox;
uniform vec3 vofs;
uniform float step;
uniform float scale;
#ifdef DETVAL
uniform float attScale;
uniform float i0;
#endif
#ifdef DIFF
uniform sampler2D proj;
#endif
#ifdef MASK
uniform sampler2D mask;
#endif
uniform float metalThreshold;
#ifdef FANBEAM
uniform float yScaleFarPlane;
#endif

vec3 unproject(vec2 clip, float depth)
{
	vec4 p = matInv * vec4(clip, depth, 1.0);
	return p.xyz / p.w;
}

// Parameters (t0, t1) of the part of a + t (b − a), t in [0, 1], inside the box [lo, hi].
vec2 clipToBox(vec3 a, vec3 b, vec3 lo, vec3 hi)
{
	vec3 d = b - a;
	float t0 = 0.0;
	float t1 = 1.0;
	for (int k = 0; k < 3; ++k)
	{
		if (abs(d[k]) < 1e-12)
		{
			if (a[k] < lo[k] || a[k] > hi[k])
				return vec2(1.0, 0.0);
			continue;
		}
		float ta = (lo[k] - a[k]) / d[k];
		float tb = (hi[k] - a[k]) / d[k];
		t0 = max(t0, min(ta, tb));
		t1 = min(t1, max(ta, tb));
	}
	return vec2(t0, t1);
}

bool metalHit = false;

float sampleVolume(vec3 p)
{
	float v = texture(vol, (p - vofs) / vbox + 0.5).r;
	if (!(v >= metalThreshold))
		return 0.0;
	metalHit = true;
	return max(v - minVal, 0.0);
}

void main()
{
	vec2 pixelTc = ndc * 0.5 + 0.5;
#ifdef FANBEAM
	vec3 up = unproject(vec2(0.0, 1.0), 1.0) - unproject(vec2(0.0, 0.0), 1.0);
	vec3 shift = ndc.y * yScaleFarPlane * up;
	vec3 a = unproject(vec2(ndc.x, 0.0), -1.0) + shift;
	vec3 b = unproject(vec2(ndc.x, 0.0), 1.0) + shift;
#else
	vec3 a = unproject(ndc, -1.0);
	vec3 b = unproject(ndc, 1.0);
#endif
	vec2 range = clipToBox(a, b, vofs - 0.5 * vbox, vofs + 0.5 * vbox);
	float integral = 0.0;
	if (range.y > range.x)
	{
		float len = length(b - a) * (range.y - range.x);
		float maxStep = max(0.5 * vbox.x * step, 1e-6);
		int n = clamp(int(ceil(len / maxStep)), 1, 16384);
		float h = len / float(n);
		vec3 dir = normalize(b - a);
		vec3 start = a + (b - a) * range.x;
		for (int i = 0; i < n; ++i)
			integral += sampleVolume(start + dir * ((float(i) + 0.5) * h));
		integral *= h;
	}
	float value = integral * scale;
#ifdef DETVAL
	value = i0 * exp(-attScale * value);
#endif
#ifdef METAL_MASK_ONLY
	value = metalHit ? 1.0 : 0.0;
#endif
#ifdef DIFF
	float measured = texture(proj, pixelTc).r;
#ifdef MULT
	value = value != 0.0 ? measured / value : 0.0;
#else
	value = measured - value;
#endif
#endif
#ifdef MASK
	if (texture(mask, pixelTc).r <= 0.0)
		value = 0.0;
#endif
#ifdef INCLUDE_mask
	if (mask_maskValue(vec3(pixelTc, 0.5)) == 0.0)
		value = 0.0;
#endif
	fragColor = vec4(value);
}
