// The GPU forms of the mesh voxelisation: DistanceVolumeAlgorithm::computeDistanceVolumeGPU and
// MeshToLabelMapAlgorithm::computeGPU, compute shaders over the same hierarchy and crossing rule as the
// CPU forms, and their registration with the image library while this layer is loaded.
#include "host/core/Log.h"
#include "host/gl/GlHeaders.h"
#include "host/gl/GlInfo.h"
#include "host/lib/DistanceVolumeAlgorithm.h"
#include "host/lib/GlContextQuery.h"
#include "host/lib/GlImage.h"
#include "host/lib/Mesh.h"
#include "host/lib/MeshToLabelMapAlgorithm.h"
#include "host/lib/MeshVoxelization.h"
#include "host/lib/SharedImage.h"
#include "host/lib/SharedImageSet.h"
#include "host/lib/TriangleBvh.h"
#include "host/lib/TypedImage.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace Ostrelan
{
	namespace
	{
		// Goes in front of each shader body, so that one text serves 2-D and 3-D images: with IS3D
		// the image types are the 3-D ones and COORD keeps z, without it COORD drops z. The choice
		// has to agree with the texture that is bound, which is why callers take it from the
		// image's is3D().
		const char* const kImageDefines = R"(
#ifdef IS3D
#define UIMAGE uimage3D
#define FIMAGE image3D
#define COORD(x, y, z) ivec3(x, y, z)
#else
#define UIMAGE uimage2D
#define FIMAGE image2D
#define COORD(x, y, z) ivec2(x, y)
#endif
)";

		// One invocation per voxel: nearest triangle of the batch by a depth-first walk of its hierarchy,
		// kept as the minimum of the float bits (non-negative floats order like their bits).
		const char* const kDistanceShader = R"(
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
struct Node { vec4 lo; vec4 hi; };
layout(std430, binding = 0) readonly buffer Nodes { Node nodes[]; };
layout(std430, binding = 1) readonly buffer Corners { vec4 corners[]; };
layout(r32ui, binding = 0) uniform UIMAGE scratch;
uniform ivec3 size;
uniform vec3 origin;
uniform vec3 axisX;
uniform vec3 axisY;
uniform vec3 axisZ;

float boxDistance2(Node n, vec3 p)
{
	vec3 d = max(max(n.lo.xyz - p, vec3(0.0)), p - n.hi.xyz);
	return dot(d, d);
}

float segment2(vec3 p, vec3 u, vec3 v)
{
	vec3 e = v - u;
	float l = dot(e, e);
	float t = l > 0.0 ? clamp(dot(p - u, e) / l, 0.0, 1.0) : 0.0;
	vec3 q = p - u - t * e;
	return dot(q, q);
}

float triangle2(vec3 p, vec3 a, vec3 b, vec3 c)
{
	vec3 ab = b - a, ac = c - a, ap = p - a;
	float d1 = dot(ab, ap), d2 = dot(ac, ap);
	if (d1 <= 0.0 && d2 <= 0.0) return dot(ap, ap);
	vec3 bp = p - b;
	float d3 = dot(ab, bp), d4 = dot(ac, bp);
	if (d3 >= 0.0 && d4 <= d3) return dot(bp, bp);
	float vc = d1 * d4 - d3 * d2;
	if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0) { vec3 q = ap - ab * (d1 / (d1 - d3)); return dot(q, q); }
	vec3 cp = p - c;
	float d5 = dot(ab, cp), d6 = dot(ac, cp);
	if (d6 >= 0.0 && d5 <= d6) return dot(cp, cp);
	float vb = d5 * d2 - d1 * d6;
	if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0) { vec3 q = ap - ac * (d2 / (d2 - d6)); return dot(q, q); }
	float va = d3 * d6 - d5 * d4;
	if (va <= 0.0 && (d4 - d3) >= 0.0 && (d5 - d6) >= 0.0) { vec3 q = bp - (c - b) * ((d4 - d3) / ((d4 - d3) + (d5 - d6))); return dot(q, q); }
	float denom = va + vb + vc;
	if (!(denom > 0.0)) return min(segment2(p, a, b), min(segment2(p, b, c), segment2(p, c, a)));
	vec3 q = ap - ab * (vb / denom) - ac * (vc / denom);
	return dot(q, q);
}

void main()
{
	ivec3 v = ivec3(gl_GlobalInvocationID);
	if (any(greaterThanEqual(v, size)))
		return;
	vec3 p = origin + float(v.x) * axisX + float(v.y) * axisY + float(v.z) * axisZ;
	float best = uintBitsToFloat(0x7F800000u);
	int stack[64];
	int top = 0;
	stack[top++] = 0;
	while (top > 0)
	{
		Node n = nodes[stack[--top]];
		if (boxDistance2(n, p) >= best)
			continue;
		int first = floatBitsToInt(n.lo.w);
		int count = floatBitsToInt(n.hi.w);
		if (count > 0)
		{
			for (int i = first; i < first + count; ++i)
				best = min(best, triangle2(p, corners[3 * i].xyz, corners[3 * i + 1].xyz, corners[3 * i + 2].xyz));
			continue;
		}
		float dl = boxDistance2(nodes[first], p);
		float dr = boxDistance2(nodes[first + 1], p);
		if (dl < dr) { stack[top++] = first + 1; stack[top++] = first; }
		else { stack[top++] = first; stack[top++] = first + 1; }
	}
	imageAtomicMin(scratch, COORD(v.x, v.y, v.z), floatBitsToUint(sqrt(best)));
}
)";

		// The scratch's minima into the float target, negated inside for a signed distance.
		const char* const kResolveShader = R"(
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(r32ui, binding = 0) readonly uniform UIMAGE scratch;
layout(r32f, binding = 1) writeonly uniform FIMAGE target;
#ifdef SIGNED
layout(r8, binding = 2) readonly uniform FIMAGE labels;
#endif
uniform ivec3 size;
uniform vec2 outMap;
void main()
{
	ivec3 v = ivec3(gl_GlobalInvocationID);
	if (any(greaterThanEqual(v, size)))
		return;
	float d = uintBitsToFloat(imageLoad(scratch, COORD(v.x, v.y, v.z)).x);
#ifdef SIGNED
	if (imageLoad(labels, COORD(v.x, v.y, v.z)).x > 0.5 / 255.0)
		d = -d;
#endif
	imageStore(target, COORD(v.x, v.y, v.z), vec4(d * outMap.x + outMap.y));
}
)";

		// One invocation per triangle: every row crossing flips the mark of the first voxel behind it. The
		// edge functions are evaluated per edge in one canonical direction, exactly as on the CPU.
		const char* const kCrossingShader = R"(
layout(local_size_x = 64) in;
layout(std430, binding = 0) readonly buffer Vertices { vec4 vertices[]; };
layout(std430, binding = 1) readonly buffer Triangles { ivec4 triangles[]; };
layout(r32ui, binding = 0) uniform UIMAGE marks;
uniform ivec3 size;
uniform int triangleCount;

float edgeFunction(vec3 p0, vec3 p1, float qy, float qz)
{
	bool forward = p0.y < p1.y || (p0.y == p1.y && p0.z < p1.z);
	vec3 a = forward ? p0 : p1;
	vec3 b = forward ? p1 : p0;
	precise float l = (b.y - a.y) * (qz - a.z);
	precise float r = (b.z - a.z) * (qy - a.y);
	precise float w = l - r;
	return forward ? w : -w;
}

bool ownsEdge(vec3 p0, vec3 p1)
{
	float dy = p1.y - p0.y, dz = p1.z - p0.z;
	return dz < 0.0 || (dz == 0.0 && dy < 0.0);
}

void main()
{
	int t = int(gl_GlobalInvocationID.x);
	if (t >= triangleCount)
		return;
	ivec4 tri = triangles[t];
	vec3 a = vertices[tri.x].xyz, b = vertices[tri.y].xyz, c = vertices[tri.z].xyz;
	float area = edgeFunction(a, b, c.y, c.z);
	if (area == 0.0 || isnan(area) || isinf(area))
		return;
	if (area < 0.0) { vec3 s = b; b = c; c = s; }
	int y0 = int(max(0.0, ceil(min(a.y, min(b.y, c.y)))));
	int y1 = int(min(float(size.y - 1), floor(max(a.y, max(b.y, c.y)))));
	int z0 = int(max(0.0, ceil(min(a.z, min(b.z, c.z)))));
	int z1 = int(min(float(size.z - 1), floor(max(a.z, max(b.z, c.z)))));
	for (int z = z0; z <= z1; ++z)
		for (int y = y0; y <= y1; ++y)
		{
			float wa = edgeFunction(b, c, float(y), float(z));
			float wb = edgeFunction(c, a, float(y), float(z));
			float wc = edgeFunction(a, b, float(y), float(z));
			bool inside = (wa > 0.0 || (wa == 0.0 && ownsEdge(b, c))) && (wb > 0.0 || (wb == 0.0 && ownsEdge(c, a))) &&
						  (wc > 0.0 || (wc == 0.0 && ownsEdge(a, b)));
			if (!inside)
				continue;
			float x = (wa * a.x + wb * b.x + wc * c.x) / (wa + wb + wc);
			float start = floor(x) + 1.0;
			if (start >= float(size.x))
				continue;
			imageAtomicXor(marks, COORD(int(max(start, 0.0)), y, z), 1u);
		}
}
)";

		// One invocation per row: the running parity of the marks is the label.
		const char* const kParityShader = R"(
layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(r32ui, binding = 0) readonly uniform UIMAGE marks;
layout(r8, binding = 1) writeonly uniform FIMAGE labels;
uniform ivec3 size;
uniform vec2 values;
void main()
{
	int y = int(gl_GlobalInvocationID.x), z = int(gl_GlobalInvocationID.y);
	if (y >= size.y || z >= size.z)
		return;
	uint parity = 0u;
	for (int x = 0; x < size.x; ++x)
	{
		parity ^= imageLoad(marks, COORD(x, y, z)).x & 1u;
		imageStore(labels, COORD(x, y, z), vec4(parity != 0u ? values.x : values.y));
	}
}
)";

		/// A compute program, deleted with the object.
		class ComputeProgram
		{
		public:
			// Compiles and links at once, so it needs a current context. A shader that does not
			// compile ends in std::runtime_error carrying the driver's log.
			ComputeProgram(const char* body, const std::string& defines)
			{
				// The order matters: #version must come first, and the defines must precede
				// kImageDefines, whose #ifdef tests IS3D.
				const std::string source = std::string("#version 450 core\n") + defines + kImageDefines + body;
				const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
				const char* text = source.c_str();
				glShaderSource(shader, 1, &text, nullptr);
				glCompileShader(shader);
				GLint ok = 0;
				glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
				if (!ok)
				{
					// Zero-filled and read with one byte less than its size, so the text is
					// terminated even when the log is cut short.
					char log[4096] = {0};
					glGetShaderInfoLog(shader, sizeof(log) - 1, nullptr, log);
					glDeleteShader(shader);
					throw std::runtime_error(std::string("compute shader does not compile: ") + log);
				}
				m_id = glCreateProgram();
				glAttachShader(m_id, shader);
				glLinkProgram(m_id);
				// An attached shader is only marked for deletion here; GL frees it together with
				// the program.
				glDeleteShader(shader);
				glGetProgramiv(m_id, GL_LINK_STATUS, &ok);
				if (!ok)
					throw std::runtime_error("compute program does not link");
			}
			~ComputeProgram()
			{
				if (m_id && GL::hasCurrentContext())
					glDeleteProgram(m_id);
			}
			ComputeProgram(const ComputeProgram&) = delete;
			ComputeProgram& operator=(const ComputeProgram&) = delete;

			void use() const { glUseProgram(m_id); }
			// Gives -1 for a uniform that the linker dropped, and glUniform calls ignore that
			// location.
			GLint location(const char* name) const { return glGetUniformLocation(m_id, name); }

		private:
			GLuint m_id = 0;
		};

		/// A shader storage buffer, deleted with the object.
		class StorageBuffer
		{
		public:
			// The data is copied into the buffer, so the caller's vector need not outlive the
			// constructor.
			StorageBuffer(const void* data, size_t bytes)
			{
				glCreateBuffers(1, &m_id);
				// A zero-sized store is not allowed; a dummy word keeps the binding valid.
				const uint32_t dummy[4] = {0, 0, 0, 0};
				glNamedBufferData(m_id, GLsizeiptr(bytes ? bytes : sizeof(dummy)), bytes ? data : dummy, GL_STATIC_DRAW);
			}
			~StorageBuffer()
			{
				if (m_id && GL::hasCurrentContext())
					glDeleteBuffers(1, &m_id);
			}
			StorageBuffer(const StorageBuffer&) = delete;
			StorageBuffer& operator=(const StorageBuffer&) = delete;
			// The index must equal the "binding" of the buffer block in the shader.
			void bind(GLuint index) const { glBindBufferBase(GL_SHADER_STORAGE_BUFFER, index, m_id); }

		private:
			GLuint m_id = 0;
		};

		// SIGNED matters to the resolve shader alone, where it adds the label image that decides
		// the sign.
		std::string definesFor(bool is3D, bool isSigned = false)
		{
			return std::string(is3D ? "#define IS3D 1\n" : "") + (isSigned ? "#define SIGNED 1\n" : "");
		}

		// Binds mip level 0. A 3-D image is bound layered, so the shader reaches every slice
		// through z; otherwise it would see a single layer. The format must match the layout
		// qualifier in the shader.
		void bindImage(GLuint unit, const GlImage& image, GLenum access, GLenum format)
		{
			glBindImageTexture(unit, image.id(), 0, image.is3D() ? GL_TRUE : GL_FALSE, 0, access, format);
		}

		// Rounds up so that a remainder gets a group of its own: 65 items in groups of 64 take 2
		// groups. The shaders return early for the surplus invocations.
		GLuint groups(int n, int local) { return GLuint((n + local - 1) / local); }

		// The context is tested first, so the version is not asked for without one.
		bool contextReady() { return GL::hasCurrentContext() && GL::versionInfo().atLeast(4, 3, 0); }

		/// Writes the labels of the mesh on the grid into an R8 texture of its size (stored values in and out).
		void renderLabels(const Mesh& mesh, const ImageDescriptorWorld& grid, const GlImage& labels, double inside, double outside)
		{
			// The crossing shader takes these vertices as voxel coordinates: the rows it tests run
			// along x at integer y and z.
			const std::vector<Eigen::Vector3d> p = MeshToLabelMapAlgorithm::pixelVertices(mesh, grid);
			std::vector<float> vertices;
			vertices.reserve(p.size() * 4);
			// The fourth component pads each vertex to the 16 bytes of a vec4 in the shader's
			// array; the triangles below are padded to ivec4 likewise.
			for (const Eigen::Vector3d& v : p)
				vertices.insert(vertices.end(), {float(v.x()), float(v.y()), float(v.z()), 1.f});
			std::vector<int32_t> triangles;
			for (const Eigen::Vector3i& t : mesh.triangles())
				triangles.insert(triangles.end(), {t[0], t[1], t[2], 0});
			const bool is3D = labels.is3D();
			GlImage marks(PixelType::UInt, grid.width, grid.height, grid.slices, 1, GL_R32UI, nullptr);
			if (!marks.isValid())
				throw std::runtime_error("the crossing marks could not be made");
			const uint32_t zero = 0;
			// The texture is made without data, and the shader flips bits in place, so the marks
			// must start at zero or the parity would be arbitrary.
			glClearTexImage(marks.id(), 0, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
			const Eigen::Vector3i size(grid.width, grid.height, grid.slices);

			// A row that hits an edge shared by two triangles must not count wrongly. Each edge is
			// evaluated in one canonical direction, so both triangles get exactly opposite values,
			// and ownsEdge() gives an exact zero to just one of two neighbours that run along the
			// edge in opposite directions. Triangles whose projection along x has no area are
			// skipped, and clockwise ones are reordered first.
			ComputeProgram crossing(kCrossingShader, definesFor(is3D));
			StorageBuffer vb(vertices.data(), vertices.size() * sizeof(float));
			StorageBuffer tb(triangles.data(), triangles.size() * sizeof(int32_t));
			crossing.use();
			vb.bind(0);
			tb.bind(1);
			bindImage(0, marks, GL_READ_WRITE, GL_R32UI);
			glUniform3i(crossing.location("size"), size.x(), size.y(), size.z());
			// Stops the unused invocations of the last group from reading past the triangle list.
			glUniform1i(crossing.location("triangleCount"), GLint(mesh.triangles().size()));
			glMemoryBarrier(GL_ALL_BARRIER_BITS);
			// A crossing at x marks voxel floor(x) + 1: crossings at 2.3 and 5.6 mark voxels 3 and
			// 6. One before the row, say at -4.2, is moved to voxel 0, and one behind the last
			// voxel is dropped. Two crossings on the same voxel cancel, and since XOR is atomic
			// the order of the triangles does not matter.
			glDispatchCompute(groups(int(mesh.triangles().size()), 64), 1, 1);
			// The parity pass must see every flip, so the image writes have to be finished and
			// visible before it starts.
			glMemoryBarrier(GL_ALL_BARRIER_BITS);

			// Marks at 3 and 6 turn the running parity odd for voxels 3, 4 and 5, which get the
			// inside value; voxel 6 turns it even again.
			ComputeProgram parity(kParityShader, definesFor(is3D));
			parity.use();
			bindImage(0, marks, GL_READ_ONLY, GL_R32UI);
			bindImage(1, labels, GL_WRITE_ONLY, GL_R8);
			glUniform3i(parity.location("size"), size.x(), size.y(), size.z());
			// An R8 image holds normalised values, so the stored byte is divided by 255: byte 1 is
			// written as 1/255 and reads back as 1.
			glUniform2f(parity.location("values"), float(inside / 255.0), float(outside / 255.0));
			// The invocation's x and y stand for the row and the slice. One invocation walks a
			// whole row, since each voxel's parity depends on those before it.
			glDispatchCompute(groups(size.y(), 8), groups(size.z(), 8), 1);
			glMemoryBarrier(GL_ALL_BARRIER_BITS);
			// Leaves no program current; the caller's earlier program is not restored.
			glUseProgram(0);
		}

		/// Atomic minima of the distances of one batch of world triangles into the scratch.
		void renderDistanceBatch(std::vector<Eigen::Matrix3d> triangles, const ImageDescriptorWorld& grid, const GlImage& scratch,
			const Eigen::Vector3d& centre, const ComputeProgram& program)
		{
			// The triangles move by the same centre that is subtracted from the origin further
			// down. A common shift leaves distances unchanged, but shifting just one of the two
			// would spoil them.
			for (Eigen::Matrix3d& t : triangles)
				t.colwise() -= centre;
			const TriangleBvh bvh(std::move(triangles));
			std::vector<float> corners;
			corners.reserve(bvh.triangles().size() * 12);
			// Corners come from the hierarchy's own triangle list because its leaves name ranges
			// in that list: triangle i takes corners 3i to 3i + 2.
			for (const Eigen::Matrix3d& t : bvh.triangles())
				for (int k = 0; k < 3; ++k)
					corners.insert(corners.end(), {float(t(0, k)), float(t(1, k)), float(t(2, k)), 1.f});
			// Nodes are uploaded as raw memory, so their layout must equal the shader's Node. The
			// w of lo holds the bits of an integer "first", the w of hi those of a count. A
			// positive count makes a leaf of that many triangles; otherwise the children are nodes
			// first and first + 1.
			static_assert(sizeof(TriangleBvh::Node) == 32, "two vec4 per node");
			StorageBuffer nodes(bvh.nodes().data(), bvh.nodes().size() * sizeof(TriangleBvh::Node));
			StorageBuffer cb(corners.data(), corners.size() * sizeof(float));
			program.use();
			nodes.bind(0);
			cb.bind(1);
			bindImage(0, scratch, GL_READ_WRITE, GL_R32UI);
			const Eigen::Matrix4d m = grid.pixelToWorldMatrix();
			// The shader computes a voxel's position as origin plus x, y and z times the three
			// axes. The axes are the matrix's first three columns, the world steps from one voxel
			// to the next.
			const Eigen::Vector3d origin = m.block<3, 1>(0, 3) - centre;
			glUniform3i(program.location("size"), grid.width, grid.height, grid.slices);
			glUniform3f(program.location("origin"), float(origin.x()), float(origin.y()), float(origin.z()));
			glUniform3f(program.location("axisX"), float(m(0, 0)), float(m(1, 0)), float(m(2, 0)));
			glUniform3f(program.location("axisY"), float(m(0, 1)), float(m(1, 1)), float(m(2, 1)));
			glUniform3f(program.location("axisZ"), float(m(0, 2)), float(m(1, 2)), float(m(2, 2)));
			// The local size in z is 1, so the slice count is the group count. Each voxel walks
			// the tree with a small stack and pushes the nearer child last, so it is visited
			// first; the best distance then shrinks early and more boxes are skipped.
			glDispatchCompute(groups(grid.width, 8), groups(grid.height, 8), GLuint(grid.slices));
			// Makes the minima visible to the next batch and to the resolve pass.
			glMemoryBarrier(GL_ALL_BARRIER_BITS);
		}

		// Wraps the member function as a plain function, whose address the registration can take.
		std::unique_ptr<SharedImageSet> labelsGpuForm(MeshToLabelMapAlgorithm& algorithm, SharedImageSet* labels)
		{
			return algorithm.computeGPU(labels);
		}

		/// Connects the image library's voxelisation algorithms to these GPU forms while the layer is loaded.
		struct GpuFormRegistration
		{
			// Runs while static objects are initialised, so it only stores function addresses and
			// makes no GL call.
			GpuFormRegistration()
			{
				Voxelization::GpuForms forms;
				forms.ready = &contextReady;
				forms.distance = &DistanceVolumeAlgorithm::computeDistanceVolumeGPU;
				forms.labels = &labelsGpuForm;
				Voxelization::setGpuForms(forms);
			}
			// Empty forms replace the addresses before the code they point to can be unloaded.
			~GpuFormRegistration() { Voxelization::setGpuForms(Voxelization::GpuForms()); }
		};
		const GpuFormRegistration s_registrationMeshVoxelizationGpu;
	}

	// Works in up to three steps: the distance batches write minima into the scratch, a signed
	// distance also renders inside labels, and the resolve pass writes the target. Arguments are
	// checked before the context, so bad input gives InvalidInput even without one. With a
	// caller's scratch and resetScratch false, earlier minima stay: a voxel at 3 remains 3 when
	// this mesh is 5 away.
	int DistanceVolumeAlgorithm::computeDistanceVolumeGPU(const Mesh* mesh, SharedImage* scratch, SharedImage* target,
		bool signedDistance, bool resetScratch, std::optional<uint64_t> trianglesPerPass)
	{
		if (!mesh || !target || mesh->numberOfTriangles() == 0 || !mesh->isValid())
		{
			LOG_ERROR("DistanceVolumeAlgorithm", "The GPU distance needs a valid mesh with triangles and a target image.");
			return Algorithm::InvalidInput;
		}
		const ImageDescriptorWorld grid = target->descriptorWorld();
		if (grid.pixelType != PixelType::Float || grid.channels != 1 || grid.width < 1 || grid.height < 1 || grid.slices < 1)
		{
			LOG_ERROR("DistanceVolumeAlgorithm", "The GPU distance target must be a one-channel float image.");
			return Algorithm::InvalidInput;
		}
		if (scratch)
		{
			const ImageDescriptor& s = scratch->descriptor();
			const std::shared_ptr<const GlImage> gl = scratch->hasGl();
			// The shader applies atomic minima to unsigned integers, one per target voxel, so any
			// other format or size is refused.
			if (!gl || gl->internalFormat() != GL_R32UI || s.width != grid.width || s.height != grid.height || s.slices != grid.slices)
			{
				LOG_ERROR("DistanceVolumeAlgorithm", "The GPU distance scratch must be an R32UI texture of the target's size.");
				return Algorithm::InvalidInput;
			}
		}
		if (!contextReady())
		{
			LOG_ERROR("DistanceVolumeAlgorithm", "The GPU distance needs a current context of OpenGL 4.3 or newer.");
			return Algorithm::Failure;
		}
		try
		{
			std::unique_ptr<GlImage> ownScratch;
			const GlImage* s = scratch ? scratch->gl() : nullptr;
			// A scratch made here has undefined contents, so it is reset whatever the caller asked
			// for.
			if (!s)
			{
				ownScratch = std::make_unique<GlImage>(PixelType::UInt, grid.width, grid.height, grid.slices, 1, GL_R32UI, nullptr);
				s = ownScratch.get();
				resetScratch = true;
			}
			GlImage* out = target->gl();
			if (!s || !s->isValid() || !out || !out->isValid())
				throw std::runtime_error("the GPU images could not be made");
			if (resetScratch)
			{
				// The bits of float +infinity. Compared as unsigned integers they exceed those of
				// any finite distance, so the first minimum replaces them.
				const uint32_t infinity = 0x7F800000u;
				glClearTexImage(s->id(), 0, GL_RED_INTEGER, GL_UNSIGNED_INT, &infinity);
			}
			// Coordinates relative to the grid's centre keep the float arithmetic of the shader exact enough.
			const Eigen::Vector3d centre = grid.pixelToWorld((grid.dimensions().cast<double>() - Eigen::Vector3d::Ones()) * 0.5);
			const std::vector<Eigen::Matrix3d> all = worldTriangles(*mesh);
			// No limit, or a limit of 0, puts everything into one pass. With 250 triangles and a
			// limit of 100 the passes hold 100, 100 and 50.
			const size_t batch = trianglesPerPass && *trianglesPerPass > 0 ? size_t(std::min<uint64_t>(*trianglesPerPass, all.size())) : all.size();
			// The shader finds the closest point of a triangle by testing its corners and edges
			// before the interior. A triangle without area takes the nearest of its three sides
			// instead, which avoids a division by zero.
			const ComputeProgram program(kDistanceShader, definesFor(s->is3D()));
			for (size_t first = 0; first < all.size(); first += batch)
			{
				const size_t last = std::min(all.size(), first + batch);
				// Each batch builds its own hierarchy and starts from infinity in the shader; the
				// atomic minimum in the scratch joins the batches, so their order does not affect
				// the result.
				renderDistanceBatch(std::vector<Eigen::Matrix3d>(all.begin() + long(first), all.begin() + long(last)), grid, *s, centre, program);
			}
			std::unique_ptr<GlImage> labels;
			if (signedDistance)
			{
				// Inside voxels get byte 1 and outside voxels 0. The resolve shader negates where
				// the value read exceeds half a byte step, 0.5 / 255.
				labels = std::make_unique<GlImage>(ImageDescriptor(PixelType::UByte, grid.width, grid.height, grid.slices, 1));
				renderLabels(*mesh, grid, *labels, 1.0, 0.0);
			}
			// SIGNED must be set exactly when the labels are bound to unit 2 below.
			const ComputeProgram resolve(kResolveShader, definesFor(s->is3D(), signedDistance));
			resolve.use();
			bindImage(0, *s, GL_READ_ONLY, GL_R32UI);
			bindImage(1, *out, GL_WRITE_ONLY, GL_R32F);
			if (labels)
				bindImage(2, *labels, GL_READ_ONLY, GL_R8);
			glUniform3i(resolve.location("size"), grid.width, grid.height, grid.slices);
			// Converts a distance d to the target's stored value, (d + shift) * scale: with scale
			// 2 and shift 1, a distance of 3 is stored as 8.
			glUniform2f(resolve.location("outMap"), float(grid.scale), float(grid.shift * grid.scale));
			glDispatchCompute(groups(grid.width, 8), groups(grid.height, 8), GLuint(grid.slices));
			glMemoryBarrier(GL_ALL_BARRIER_BITS);
			glUseProgram(0);
			target->setDirtyGl();
		}
		catch (const std::exception& e)
		{
			// Exceptions end here, so callers learn of GPU errors by the returned status.
			LOG_ERROR("DistanceVolumeAlgorithm", "The GPU distance failed: " << e.what());
			return Algorithm::Failure;
		}
		return Algorithm::Success;
	}

	// Writes into the first image of the given set, or into a new set that it returns. With a
	// given set the return value is null even on success, so callers must go by the status.
	std::unique_ptr<SharedImageSet> MeshToLabelMapAlgorithm::computeGPU(SharedImageSet* labels)
	{
		setStatus(Running);
		SharedImage* into = labels ? labels->get(0) : nullptr;
		// A given label image defines the grid itself; the reference set counts only when no
		// labels were passed.
		const SharedImage* reference = into ? into : (m_reference ? m_reference->get(0) : nullptr);
		if (!m_mesh || m_mesh->numberOfTriangles() == 0 || !m_mesh->isValid() || !reference ||
			(labels && (!into || into->descriptor().pixelType != PixelType::UByte || into->descriptor().channels != 1)))
		{
			LOG_ERROR("MeshToLabelMapAlgorithm", "The GPU labels need a valid mesh with triangles and a one-channel unsigned 8-bit label image.");
			setStatus(InvalidInput);
			return nullptr;
		}
		if (!contextReady())
		{
			LOG_ERROR("MeshToLabelMapAlgorithm", "The GPU labels need a current context of OpenGL 4.3 or newer.");
			setStatus(Failure);
			return nullptr;
		}
		// Only a warning: with an open mesh a row may cross the surface an odd number of times,
		// and the inside then runs on to the end of the row.
		if (!m_mesh->isManifold())
			LOG_WARN("MeshToLabelMapAlgorithm", "The mesh is not a closed 2-manifold; its inside is taken by the parity of crossings.");
		ImageDescriptorWorld grid = reference->descriptorWorld();
		std::unique_ptr<SharedImageSet> created;
		if (!into)
		{
			// The new image takes over size, spacing, the metric flag and the placement, so its
			// voxels lie where the reference's do.
			ImageDescriptor d(PixelType::UByte, grid.width, grid.height, grid.slices, 1);
			d.spacing = grid.spacing;
			d.isMetric = grid.isMetric;
			auto image = std::make_shared<SharedImage>(std::make_unique<GlImage>(d));
			image->setMatrixToWorld(grid.matrixToWorld());
			created = std::make_unique<SharedImageSet>();
			created->add(image);
			created->setModality(Data::LabelMap);
			// A plain pointer is enough, because the created set keeps the image alive until the
			// function returns it.
			into = image.get();
			// Read again so that the value mapping used below is the new image's, not the
			// reference's.
			grid = into->descriptorWorld();
		}
		try
		{
			GlImage* gl = into->gl();
			if (!gl || !gl->isValid())
				throw std::runtime_error("the label image has no GPU copy");
			// The original values 1 and 0 are converted to stored ones and rounded to whole bytes,
			// since renderLabels() expects stored values and divides them by 255.
			const double in = std::round(grid.originalToStorage(1.0)), out = std::round(grid.originalToStorage(0.0));
			renderLabels(*m_mesh, grid, *gl, in, out);
			into->setDirtyGl();
		}
		catch (const std::exception& e)
		{
			// A set created above is discarded here, so a half-made label map is not returned.
			LOG_ERROR("MeshToLabelMapAlgorithm", "The GPU labels failed: " << e.what());
			setStatus(Failure);
			return nullptr;
		}
		setStatus(Success);
		return created;
	}
}
