// Polychromatic intensity of one pixel from its integrated densities, read from a table of the spectral sum.
//
// "u_lookUp" holds the sum on a grid: column i samples material 0, row L material 1 (one row for a single
// material), the first and last samples of an axis at the centres of its first and last texels. The pixel's
// densities (channels 0 and 1 of "u_intDensity" at the pixel being drawn, which has the size of the target)
// map to table coordinates by density * "u_lenToTexSlope" + "u_lenToTexOffset"; the table is interpolated
// linearly between texel centres and clamped to its edges. The table is read texel by texel, so the
// result does not depend on the texture's filter or on the precision of the hardware's interpolation.
// A NaN density gives a NaN intensity. Output: one channel.

out vec4 fragColor;

uniform sampler2D u_lookUp;
uniform sampler2D u_intDensity;
uniform vec2 u_lenToTexOffset;
uniform vec2 u_lenToTexSlope;

float tableAt(ivec2 p)
{
	return texelFetch(u_lookUp, p, 0).r;
}

float lookUp(vec2 coord)
{
	ivec2 size = textureSize(u_lookUp, 0);
	vec2 t = clamp(coord * vec2(size) - 0.5, vec2(0.0), vec2(size - 1));
	ivec2 p0 = ivec2(floor(t));
	ivec2 p1 = min(p0 + 1, size - 1);
	vec2 f = t - vec2(p0);
	float bottom = mix(tableAt(p0), tableAt(ivec2(p1.x, p0.y)), f.x);
	float top = mix(tableAt(ivec2(p0.x, p1.y)), tableAt(p1), f.x);
	return mix(bottom, top, f.y);
}

void main()
{
	vec2 density = texelFetch(u_intDensity, ivec2(gl_FragCoord.xy), 0).rg;
	float value = lookUp(density * u_lenToTexSlope + u_lenToTexOffset);
	if (isnan(density.x) || isnan(density.y))
		value = uintBitsToFloat(0x7fc00000u);
	fragColor = vec4(value, 0.0, 0.0, 1.0);
}
