// Inpainting of the metal trace in one projection frame, one pixel per fragment.
//
// Rule: a pixel that the mask ("mask", 1 where metal projects) leaves out of the trace passes through
// unchanged. A masked pixel is filled by linear interpolation along its detector row between the nearest
// unmasked pixels on its left and on its right, each searched for at most MAX_SEARCH pixels and never
// beyond the row's ends. When only one side has such a pixel its value is copied; when neither has one the
// pixel keeps its own value. Without a mask include every pixel passes through.
//
// Values are read and written as the texture stores them (normalised stored values): the value mapping of
// an image is affine, so interpolating stored values equals interpolating original values. The program
// must render into another texture than "u_texIn" (the caller copies the result back).
//
// Inputs: "u_texIn" the frame, "u_step" the texel size (1/width, 1/height, 1/slices).

in vec3 texCoord;
out vec4 fragColor;

uniform sampler2D u_texIn;
uniform vec3 u_step;

#define MAX_SEARCH 1024

#ifdef INCLUDE_mask
bool inTrace(int x, int y)
{
	vec3 tc = vec3((float(x) + 0.5) * u_step.x, (float(y) + 0.5) * u_step.y, texCoord.z);
	return mask_maskValue(tc, vec4(0.0)) != 0.0;
}
#endif

void main()
{
	ivec2 p = ivec2(gl_FragCoord.xy);
	vec4 value = texelFetch(u_texIn, p, 0);
#ifdef INCLUDE_mask
	if (inTrace(p.x, p.y))
	{
		int width = textureSize(u_texIn, 0).x;
		int left = -1;
		int right = -1;
		for (int k = 1; k <= MAX_SEARCH && left < 0; ++k)
		{
			if (p.x - k < 0)
				break;
			if (!inTrace(p.x - k, p.y))
				left = p.x - k;
		}
		for (int k = 1; k <= MAX_SEARCH && right < 0; ++k)
		{
			if (p.x + k >= width)
				break;
			if (!inTrace(p.x + k, p.y))
				right = p.x + k;
		}
		if (left >= 0 && right >= 0)
		{
			float t = float(p.x - left) / float(right - left);
			value = mix(texelFetch(u_texIn, ivec2(left, p.y), 0), texelFetch(u_texIn, ivec2(right, p.y), 0), t);
		}
		else if (left >= 0)
			value = texelFetch(u_texIn, ivec2(left, p.y), 0);
		else if (right >= 0)
			value = texelFetch(u_texIn, ivec2(right, p.y), 0);
	}
#endif
	fragColor = value;
}
